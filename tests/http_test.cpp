// The host's serving mode over real sockets: the zefhost program on a free
// loopback port, stopped by signal, and the server class in this process on
// tables of our own, for the replies the module never makes and for limits
// set short. Requests are written as raw bytes, so that a test says exactly
// what goes over the wire.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "host/host.h"
#include "host/http_server.h"
#include "host/log.h"
#include "host/params.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/gate.h"
#include "tests/support/host_process.h"
#include "tests/support/module_fixture.h"
#include "tests/support/thread_fail.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr char kLoopback[] = "127.0.0.1";
constexpr char kTestToken[] = "test-token-0123456789abcdef";
// Generous: sanitizer builds answer several times slower.
constexpr auto kClientTimeout = std::chrono::seconds(20);
// Room for the program and its module, not for 1024 threads' stacks.
constexpr long kThreadlessAddressSpace = 400L * 1024 * 1024;

constexpr char kQuery[] = "/api?api=ORVA.ZEF.Server&version=1&method=";
constexpr char kDisabled[] = R"({"success":true,"data":{"enable":false,"is_multi_client":true}})";
constexpr char kEnabledIdle[] =
    R"({"success":true,"data":{"enable":true,"is_multi_client":true,"status":"idle"}})";
constexpr char kDone[] = R"({"success":true,"data":null})";

std::string ErrorEnvelope(int code) {
    return R"({"success":false,"error":{"code":)" + std::to_string(code) + "}}";
}

// A test that writes to a connection the server already closed must see an
// error, not die of SIGPIPE.
void IgnoreSigpipe() {
    signal(SIGPIPE, SIG_IGN);
}

// ---- a raw HTTP client --------------------------------------------------------

struct Reply {
    int status = -1;  // -1: no reply came
    std::string body;
    std::string type;
    std::string authenticate;
    std::string allow;
    std::string cors;
    std::string location;
    std::string setCookie;
    std::string retryAfter;
    bool keepAlive = false;
};

// One connection; writes bytes as given and reads replies one by one, each
// step bounded in time.
class Connection {
public:
    explicit Connection(int port) : stream_(io_) {
        stream_.expires_after(kClientTimeout);
        beast::error_code ec;
        stream_.socket().connect(tcp::endpoint(asio::ip::make_address(kLoopback), port), ec);
        connected_ = !ec;
    }
    bool Connected() const { return connected_; }

    bool Send(const std::string& bytes) {
        beast::error_code result = asio::error::timed_out;
        stream_.expires_after(kClientTimeout);
        asio::async_write(stream_, asio::buffer(bytes),
                          [&](beast::error_code ec, std::size_t) { result = ec; });
        Run();
        return !result;
    }

    Reply Read() {
        http::response_parser<http::string_body> parser;
        parser.body_limit(1024 * 1024);
        beast::error_code result = asio::error::timed_out;
        stream_.expires_after(kClientTimeout);
        http::async_read(stream_, buffer_, parser,
                         [&](beast::error_code ec, std::size_t) { result = ec; });
        Run();
        Reply reply;
        if (result) {
            return reply;
        }
        const auto& message = parser.get();
        reply.status = static_cast<int>(message.result_int());
        reply.body = message.body();
        reply.type = std::string(message[http::field::content_type]);
        reply.authenticate = std::string(message[http::field::www_authenticate]);
        reply.allow = std::string(message[http::field::allow]);
        reply.cors = std::string(message[http::field::access_control_allow_origin]);
        reply.location = std::string(message[http::field::location]);
        reply.setCookie = std::string(message[http::field::set_cookie]);
        reply.retryAfter = std::string(message[http::field::retry_after]);
        reply.keepAlive = message.keep_alive();
        return reply;
    }

    Reply Exchange(const std::string& bytes) {
        if (!Send(bytes)) {
            return Reply();
        }
        return Read();
    }

    // True when the server has closed the connection (a read ends) within
    // the client's timeout.
    bool ClosedByServer() {
        char byte = 0;
        beast::error_code result = asio::error::timed_out;
        stream_.expires_after(kClientTimeout);
        stream_.async_read_some(asio::buffer(&byte, 1),
                                [&](beast::error_code ec, std::size_t) { result = ec; });
        Run();
        return result == asio::error::eof || result == asio::error::connection_reset;
    }

    // Without waiting: false while the server keeps the connection open
    // and has sent nothing.
    bool EndedOrSentSomething() {
        pollfd ready = {stream_.socket().native_handle(), POLLIN, 0};
        return poll(&ready, 1, 0) != 0;
    }

private:
    void Run() {
        io_.restart();
        io_.run();
    }

    asio::io_context io_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    bool connected_ = false;
};

struct Head {
    std::string token;  // empty: no Authorization header
    std::string host;   // empty: 127.0.0.1:PORT
    std::string extra;  // further header lines, each ending in \r\n
};

std::string RequestBytes(const std::string& method, const std::string& target, int port,
                         const Head& head, const std::string& body = "") {
    std::string bytes =
        method + " " + target + " HTTP/1.1\r\nHost: " +
        (head.host.empty() ? std::string(kLoopback) + ":" + std::to_string(port) : head.host) +
        "\r\n";
    if (!head.token.empty()) {
        bytes += "Authorization: Bearer " + head.token + "\r\n";
    }
    bytes += head.extra;
    if (!body.empty()) {
        bytes += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    }
    return bytes + "\r\n" + body;
}

// ---- the program --------------------------------------------------------------

// zefhost on the test's simulated appliance: its root, then `options`.
std::vector<std::string> OnRoot(const zeftest::TempRoot& root,
                                const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {"--root", root.Path()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
}

Head Authorized(zeftest::HostProcess& host) {
    return Head{host.Token(), "", ""};
}

// TIME PEER METHOD TARGET status=N code=N Nus[: problem]
const std::regex kRequestLine(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1:\d+ [A-Z]+ \S+( v\S+ \S+)? )"
    R"(status=\d{3} code=\d+ \d+us(: .+)?$)");
const std::regex kStopLine(R"(^zefhost: signal [0-9]+, stopping$)");

std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& fragment) {
    std::size_t count = 0;
    for (const std::string& line : lines) {
        count += line.find(fragment) != std::string::npos ? 1 : 0;
    }
    return count;
}

class HttpProgram : public ::testing::Test {
protected:
    void SetUp() override { IgnoreSigpipe(); }
    zeftest::TempRoot root_;
};

TEST_F(HttpProgram, AnswersRequestsInOrderAndLogsEach) {
    zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << "first line: " << host.FirstLine();
    const Head ok = Authorized(host);
    const std::string q = kQuery;

    struct Step {
        const char* method;
        std::string target;
        std::string body;
        int status;
        std::string envelope;
        const char* logged;  // what the step's log line holds
    };
    const Step kSteps[] = {
        {"GET", q + "get", "", 200, kDisabled, " GET ORVA.ZEF.Server v1 get status=200 code=0 "},
        {"GET", q + "set&enable=true", "", 200, kDone, " GET ORVA.ZEF.Server v1 set status=200 "},
        {"GET", q + "get", "", 200, kEnabledIdle, " GET ORVA.ZEF.Server v1 get status=200 "},
        {"POST", "/api", "api=ORVA.ZEF.Server&version=1&method=set&enable=false", 200, kDone,
         " POST ORVA.ZEF.Server v1 set status=200 code=0 "},
        // Query and form fields together make one request.
        {"POST", "/api?api=ORVA.ZEF.Server&version=1", "method=get&additional=%5B%22status%22%5D",
         200, kDisabled, " POST ORVA.ZEF.Server v1 get status=200 "},
        // A quoted value and a plain word both arrive as strings, which the
        // boolean reader refuses; the handler's own refusal is an HTTP 200.
        {"GET", q + "set&enable=%22true%22", "", 200, ErrorEnvelope(401),
         "v1 set status=200 code=401 "},
        {"GET", q + "set&enable=yes", "", 200, ErrorEnvelope(401), "v1 set status=200 code=401 "},
        {"GET", q + "set&enable=" + std::string(1000, '['), "", 200, ErrorEnvelope(401),
         "v1 set status=200 code=401 "},
        {"GET", q + "set", "", 200, ErrorEnvelope(114), "v1 set status=200 code=114 "},
        // Host refusals.
        {"GET", "/api?api=ORVA.ZEF.Server&version=1", "", 400, ErrorEnvelope(120),
         " GET ORVA.ZEF.Server v1 - status=400 code=120 "},
        {"GET", "/api?version=1&method=get", "", 400, ErrorEnvelope(120),
         " GET - v1 get status=400 "},
        {"GET", "/api?api=ORVA.ZEF.Server&version=x&method=get", "", 400, ErrorEnvelope(104),
         "vx get status=400 code=104 "},
        {"GET", "/api?api=ORVA.ZEF.Server&version=-1&method=get", "", 400, ErrorEnvelope(104),
         "v-1 get status=400 code=104 "},
        {"POST", q + "get", "api=ORVA.ZEF.Server", 400, ErrorEnvelope(120),
         " POST ORVA.ZEF.Server v1 get status=400 code=120 "},
        {"GET", q + "get&enable=true&enable=false", "", 400, ErrorEnvelope(120),
         "given more than once"},
        {"GET", q + "get&=5", "", 400, ErrorEnvelope(120), "a field has no name"},
        {"GET", q + "get&x=%zz", "", 400, ErrorEnvelope(120), "bad %-escape"},
        // A field is taken whole: a NUL would end it early for a reader
        // that stops there, so it is refused wherever it is.
        {"GET", q + "set&enable=true%00this+is+not+JSON", "", 400, ErrorEnvelope(120),
         "v1 set status=400 code=120 "},
        {"GET", "/api?api=ORVA.ZEF.Server&version=1%00xyz&method=get", "", 400, ErrorEnvelope(120),
         "a field holds a NUL byte"},
        {"POST", "/api", "api=ORVA.ZEF.Server&version=1&method=set&enable=true%00", 400,
         ErrorEnvelope(120), "a field holds a NUL byte"},
        {"GET", q + "set&en%00able=true", "", 400, ErrorEnvelope(120), "a field holds a NUL byte"},
        {"GET", "/api?api=ORVA.ZEF.Nope&version=1&method=get", "", 404, ErrorEnvelope(102),
         "ORVA.ZEF.Nope v1 get status=404 code=102 "},
        {"GET", "/api?api=ORVA.ZEF.Server&version=2&method=get", "", 404, ErrorEnvelope(104),
         "v2 get status=404 code=104 "},
        {"GET", q + "delete", "", 404, ErrorEnvelope(103), "v1 delete status=404 code=103 "},
        {"GET", "/index.html", "", 404, ErrorEnvelope(102),
         " GET /index.html status=404 code=102 "},
        {"GET", "/api/", "", 404, ErrorEnvelope(102), " GET /api/ status=404 code=102 "},
        {"PUT", "/api", "api=ORVA.ZEF.Server&version=1&method=get", 405, ErrorEnvelope(103),
         " PUT /api status=405 code=103 "},
        {"DELETE", q + "get", "", 405, ErrorEnvelope(103), " DELETE /api status=405 code=103 "},
        // Still serving after all of it.
        {"GET", q + "get", "", 200, kDisabled, " GET ORVA.ZEF.Server v1 get status=200 "},
    };
    for (const Step& step : kSteps) {
        // A fresh connection where the previous step's reply ended the old one.
        Connection connection(port);
        const Reply reply =
            connection.Exchange(RequestBytes(step.method, step.target, port, ok, step.body));
        EXPECT_EQ(reply.status, step.status) << step.method << " " << step.target;
        EXPECT_EQ(reply.body, step.envelope) << step.method << " " << step.target;
        EXPECT_EQ(reply.type, "application/json; charset=utf-8") << step.target;
        EXPECT_EQ(reply.cors, "") << step.target;
    }

    EXPECT_EQ(host.Stop(SIGTERM), 0);
    const std::vector<std::string> lines = host.ErrLines();
    // One line per request, in request order, then the stop.
    ASSERT_EQ(lines.size(), std::size(kSteps) + 1);
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], kRequestLine)) << lines[i];
        EXPECT_NE(lines[i].find(kSteps[i].logged), std::string::npos)
            << "step " << i << ": " << lines[i];
    }
    EXPECT_TRUE(std::regex_match(lines.back(), kStopLine)) << lines.back();
    EXPECT_EQ(lines.back(), "zefhost: signal 15, stopping");
}

// Only the operator gets in: a request without the token, naming another
// host, or sent from another origin runs no handler, whatever else it has.
TEST_F(HttpProgram, RefusesWhoeverIsNotTheOperator) {
    // The second name as a tunnel forwards it: ssh -L 8080:127.0.0.1:PORT.
    zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0", "--allow-host",
                                             "zef.example", "--allow-host", "127.0.0.1:8080"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << "first line: " << host.FirstLine();
    const std::string token = host.Token();
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string set = std::string(kQuery) + "set&enable=true";

    struct Case {
        const char* label;
        const char* method;
        Head head;
        int status;
        int code;
    };
    const Case kCases[] = {
        {"NoToken", "GET", {"", "", ""}, 401, 105},
        {"WrongToken", "GET", {std::string(token.size(), '0'), "", ""}, 401, 105},
        {"TokenCutShort", "GET", {token.substr(1), "", ""}, 401, 105},
        {"TokenLonger", "GET", {token + "0", "", ""}, 401, 105},
        {"NotBearer", "GET", {"", "", "Authorization: Basic " + token + "\r\n"}, 401, 105},
        {"TokenInQueryOnly", "GET", {"", "", ""}, 401, 105},
        // No cookie is a credential, from the server's own origin neither.
        {"TokenAsCookie",
         "POST",
         {"", "",
          "Cookie: zefhost_token_" + std::to_string(port) + "=" + token + "\r\nOrigin: http://" +
              self + "\r\n"},
         401,
         105},
        {"ForeignHost", "GET", {token, "evil.example", ""}, 403, 105},
        {"ForeignHostWithOurPort",
         "GET",
         {token, "evil.example:" + std::to_string(port), ""},
         403,
         105},
        {"OurHostOtherPort", "GET", {token, "127.0.0.1:1", ""}, 403, 105},
        {"TwoHosts", "GET", {token, "", "Host: localhost\r\n"}, 400, 120},
        {"ForeignOrigin", "GET", {token, "", "Origin: http://evil.example\r\n"}, 403, 105},
        {"NullOrigin", "GET", {token, "", "Origin: null\r\n"}, 403, 105},
        {"OriginOtherScheme", "GET", {token, "", "Origin: https://" + self + "\r\n"}, 403, 105},
        {"Preflight",
         "OPTIONS",
         {"", "", "Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n"},
         405,
         103},
        {"PreflightSameOrigin",
         "OPTIONS",
         {token, "", "Origin: http://" + self + "\r\n"},
         405,
         103},
    };
    for (const Case& c : kCases) {
        Connection connection(port);
        const std::string target =
            std::string(c.label) == "TokenInQueryOnly" ? set + "&token=" + token : set;
        const Reply reply = connection.Exchange(RequestBytes(c.method, target, port, c.head));
        EXPECT_EQ(reply.status, c.status) << c.label;
        EXPECT_EQ(reply.body, ErrorEnvelope(c.code)) << c.label;
        EXPECT_EQ(reply.authenticate, c.status == 401 ? "Bearer" : "") << c.label;
        EXPECT_EQ(reply.allow, c.status == 405 ? "GET, POST" : "") << c.label;
        EXPECT_EQ(reply.cors, "") << c.label;
    }
    // None of them switched the server on.
    Connection check(port);
    EXPECT_EQ(
        check.Exchange(RequestBytes("GET", std::string(kQuery) + "get", port, Authorized(host)))
            .body,
        kDisabled);

    // The names this server answers to, with or without its port, and its
    // own origin.
    const std::string get = std::string(kQuery) + "get";
    const std::string p = ":" + std::to_string(port);
    const Head kAdmitted[] = {
        {token, self, ""},
        {token, "127.0.0.1", ""},
        {token, "localhost" + p, ""},
        {token, "LOCALHOST", ""},
        {token, "[::1]" + p, ""},
        {token, "zef.example" + p, ""},
        {token, "", "Origin: http://" + self + "\r\n"},
        {token, "localhost" + p, "Origin: http://localhost" + p + "\r\n"},
        {"", "", "authorization: bearer " + token + "\r\n"},
        {token, "127.0.0.1:8080", "Origin: http://127.0.0.1:8080\r\n"},
    };
    for (const Head& head : kAdmitted) {
        Connection connection(port);
        const Reply reply = connection.Exchange(RequestBytes("GET", get, port, head));
        EXPECT_EQ(reply.status, 200) << head.host << " " << head.extra;
        EXPECT_EQ(reply.body, kDisabled) << head.host << " " << head.extra;
    }
    // A browser refused for its Host reads a page that says what to do.
    Connection browser(port);
    const Reply page = browser.Exchange(
        RequestBytes("GET", "/", port, {"", "127.0.0.1:8081", "Accept: text/html,*/*;q=0.8\r\n"}));
    EXPECT_EQ(page.status, 403);
    EXPECT_EQ(page.type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("--allow-host 127.0.0.1:8081"), std::string::npos) << page.body;
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    const std::vector<std::string> lines = host.ErrLines();
    EXPECT_EQ(CountContaining(lines, "status=401 code=105"), 7u);
    EXPECT_EQ(CountContaining(lines, "status=403 code=105"), 7u);
    // The token is never written to the log.
    EXPECT_EQ(CountContaining(lines, token), 0u);
}

TEST_F(HttpProgram, TokenComesFromTheKernelOrAFileOrIsOff) {
    // A fresh token at each start.
    std::string first;
    {
        zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0"}));
        first = host.Token();
        ASSERT_EQ(first.size(), 2 * orvahost::kTokenBytes) << host.FirstLine();
    }
    zeftest::HostProcess second(OnRoot(root_, {"--serve", "--port", "0"}));
    EXPECT_NE(second.Token(), first);
    EXPECT_EQ(second.Stop(SIGTERM), 0);

    const std::string tokenFile = root_.Path() + "/token";
    const std::string fileToken = "from-a-file-0123456789";
    root_.Write("/token", fileToken + "\n");
    ASSERT_EQ(chmod(tokenFile.c_str(), 0600), 0);
    {
        zeftest::HostProcess host(
            OnRoot(root_, {"--serve", "--port", "0", "--token-file", tokenFile}));
        static const std::regex kLine(R"(^listening on http://127\.0\.0\.1:[0-9]+/#token=(.*)$)");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(host.FirstLine(), match, kLine)) << host.FirstLine();
        EXPECT_EQ(match.str(1), fileToken);
        static const std::regex kPort(R"(:([0-9]+)/)");
        ASSERT_TRUE(std::regex_search(host.FirstLine(), match, kPort));
        const int port = std::stoi(match.str(1));
        Connection connection(port);
        EXPECT_EQ(connection
                      .Exchange(RequestBytes("GET", std::string(kQuery) + "get", port,
                                             Head{fileToken, "", ""}))
                      .status,
                  200);
    }
    {
        zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0", "--no-auth"}));
        EXPECT_GT(host.Port(), 0) << host.FirstLine();
        EXPECT_EQ(host.Token(), "");
        Connection connection(host.Port());
        EXPECT_EQ(
            connection
                .Exchange(RequestBytes("GET", std::string(kQuery) + "get", host.Port(), Head{}))
                .body,
            kDisabled);
        // Host and Origin still hold.
        Connection foreign(host.Port());
        EXPECT_EQ(foreign
                      .Exchange(RequestBytes("GET", std::string(kQuery) + "get", host.Port(),
                                             Head{"", "evil.example", ""}))
                      .status,
                  403);
        EXPECT_EQ(host.Stop(SIGTERM), 0);
        const std::vector<std::string> lines = host.ErrLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.front().find("--no-auth: no token is asked for"), std::string::npos)
            << lines.front();
    }
}

// Serving on a root without an appliance starts, but says first what is
// missing and how to make it; on an appliance it says nothing of the kind.
// A host whose threads cannot all be had (here: stacks beyond its address
// space) says so and ends with status 2 before it gives a listening line,
// instead of listening with threads it does not have.
TEST_F(HttpProgram, EndsWithTheReasonWhenItsThreadsCannotStart) {
#ifdef ZEF_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit a small address space";
#endif
#ifdef ZEF_EMULATED
    GTEST_SKIP() << "the emulator's own reservation does not fit a small address space";
#endif
    zeftest::HostProcess host(
        OnRoot(root_, {"--serve", "--port", "0", "--handler-threads", "1024"}),
        zeftest::Stdout::kPipe, zeftest::Stderr::kRead,
        {"prlimit", "--as=" + std::to_string(kThreadlessAddressSpace), "--"});
    EXPECT_EQ(host.Port(), -1) << host.FirstLine();
    EXPECT_EQ(host.Stop(0), 2);
    const std::vector<std::string> lines = host.ErrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "zefhost: cannot start a handler thread: Resource temporarily unavailable");
}

// Every thread the host starts before its first line (the log's, the
// handler threads, the watchdog, the loops, the stop signals') may be
// refused: the host then ends with status 2 and says which, never with an
// abort, and gives no listening line. The sweep fails each start in turn
// until the host has all it needs and serves.
TEST_F(HttpProgram, EndsWithTheReasonWhicheverThreadCannotStart) {
#if defined(ZEF_SANITIZED) || defined(ZEF_EMULATED)
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer or the emulator";
#endif
    constexpr long kMostStarts = 32;
    long starts = 0;
    for (; starts < kMostStarts; ++starts) {
        const std::string label = std::to_string(starts) + " starts let through";
        // On one core: one loop.
        zeftest::HostProcess host(
            OnRoot(root_, {"--serve", "--port", "0", "--handler-threads", "1"}),
            zeftest::Stdout::kPipe, zeftest::Stderr::kRead,
            {"taskset", "-c", "0", "env", std::string("LD_PRELOAD=") + ZEF_THREAD_START_LIMIT_PATH,
             "ZEF_THREAD_STARTS=" + std::to_string(starts)});
        if (host.Port() > 0) {
            EXPECT_EQ(host.Stop(SIGTERM), 0) << label;
            break;
        }
        const zeftest::Ending ending = host.Wait();
        EXPECT_EQ(ending.signal, 0) << label;
        EXPECT_EQ(ending.status, 2) << label;
        const std::vector<std::string> lines = host.ErrLines();
        ASSERT_FALSE(lines.empty()) << label;
        EXPECT_EQ(lines.back().rfind("zefhost: cannot start ", 0), 0u)
            << label << ": " << lines.back();
        EXPECT_NE(lines.back().find("Resource temporarily unavailable"), std::string::npos)
            << label << ": " << lines.back();
    }
    // The log's two, one handler thread, the watchdog, one loop, the stop
    // signals': each was refused once above.
    EXPECT_GE(starts, 6);
    EXPECT_LT(starts, kMostStarts);
}

// A first line that waits for room in a pipe nobody reads does not keep
// the host from its stop: a stop signal ends the wait, and the host, with
// status 2 and the reason.
TEST_F(HttpProgram, AStopSignalEndsAFirstLineThatWaitsForRoom) {
    for (const int stop : {SIGTERM, SIGINT, SIGHUP}) {
        zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0", "--no-auth"}),
                                  zeftest::Stdout::kStuck);
        // Said just before the first line is written, with the signals
        // blocked already.
        ASSERT_TRUE(host.AwaitErr("--no-auth: no token is asked for")) << stop;
        EXPECT_EQ(host.Stop(stop), 2) << stop;
        const std::vector<std::string> lines = host.ErrLines();
        EXPECT_EQ(
            CountContaining(lines, "zefhost: cannot write the first line to stdout: signal " +
                                       std::to_string(stop) + " came while it waited for room"),
            1u)
            << stop;
    }
}

TEST_F(HttpProgram, NamesAMissingApplianceAtStart) {
    const std::string missing = root_.Path() + "/none";
    const std::string empty = root_.Path() + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    struct Case {
        std::string root;
        std::string said;  // the first line on stderr; empty: no such line
    };
    const Case kCases[] = {
        {missing, "zefhost: no simulated appliance at " + missing +
                      "; create one with: orva-sim init " + missing},
        {empty, "zefhost: no simulated appliance at " + empty +
                    "; create one with: orva-sim init " + empty},
        {root_.Path(), ""},
    };
    for (const Case& c : kCases) {
        zeftest::HostProcess host(OnRoot(root_, {"--root", c.root, "--serve", "--port", "0"}));
        EXPECT_GT(host.Port(), 0) << c.root << ": " << host.FirstLine();
        EXPECT_EQ(host.Stop(SIGTERM), 0) << c.root;
        const std::vector<std::string> lines = host.ErrLines();
        bool named = false;
        for (const std::string& line : lines) {
            named = named || line.find("no simulated appliance") != std::string::npos;
        }
        if (c.said.empty()) {
            EXPECT_FALSE(named) << c.root;
        } else {
            ASSERT_FALSE(lines.empty()) << c.root;
            EXPECT_EQ(lines.front(), c.said);
        }
    }
}

TEST_F(HttpProgram, RefusesToStartWithoutAClearSetup) {
    zeftest::HostProcess first(OnRoot(root_, {"--serve", "--port", "0"}));
    ASSERT_GT(first.Port(), 0) << first.FirstLine();
    const std::string taken = std::to_string(first.Port());
    const std::string open = root_.Path() + "/open-token";
    root_.Write("/open-token", "readable-by-others-0123456789\n");
    ASSERT_EQ(chmod(open.c_str(), 0644), 0);
    const std::string shortToken = root_.Path() + "/short-token";
    root_.Write("/short-token", "short\n");
    ASSERT_EQ(chmod(shortToken.c_str(), 0600), 0);
    // What another user could leave where the token file is expected: a
    // FIFO (which would block a reading open for good), a link, a folder, a
    // device, a file that never ends in a token.
    const std::string goodToken = root_.Path() + "/good-token";
    root_.Write("/good-token", "good-token-0123456789\n");
    ASSERT_EQ(chmod(goodToken.c_str(), 0600), 0);
    const std::string fifo = root_.Path() + "/fifo-token";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = root_.Path() + "/link-token";
    ASSERT_EQ(symlink(goodToken.c_str(), link.c_str()), 0);
    const std::string folder = root_.Path() + "/folder-token";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string longToken = root_.Path() + "/long-token";
    root_.Write("/long-token", std::string(300, 'a') + "\n");
    ASSERT_EQ(chmod(longToken.c_str(), 0600), 0);

    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    std::vector<Case> cases = {
        {{"--module", ZEF_MODULE_PATH, "--module", ZEF_MODULE_PATH, "--serve", "--port", "0"},
         "is already bound"},
        // A second server on a port in use must fail, not share the port.
        {{"--serve", "--port", taken}, "cannot listen on 127.0.0.1:" + taken},
        {{"--serve", "--port", "65536"}, "--port needs a number"},
        {{"--serve", "--port", "http"}, "--port needs a number"},
        {{"--serve", "--body-limit", "0"}, "--body-limit needs a number"},
        {{"--serve", "--max-connections", "-5"}, "--max-connections needs a number"},
        {{"--serve", "--queue-wait", "0"}, "--queue-wait needs a number from 1"},
        {{"--serve", "--queue-wait", "2s"}, "--queue-wait needs a number from 1"},
        {{"--serve", "--max-connections", "2000000000"}, "does not fit the open-file limit"},
        // A documentation address: binding it fails locally, nothing is sent.
        {{"--serve", "--address", "192.0.2.1", "--port", "0"}, "cannot listen on 192.0.2.1:0"},
        {{"--serve", "--address", "0.0.0.0", "--port", "0", "--no-auth"},
         "only a loopback address may serve without a token"},
        {{"--serve", "--port", "0", "--token-file", open}, "group and others cannot access"},
        {{"--serve", "--port", "0", "--token-file", shortToken}, "must hold one token"},
        {{"--serve", "--port", "0", "--token-file", root_.Path() + "/none"},
         "cannot read token file"},
        {{"--serve", "--no-auth", "--token-file", shortToken}, "exclude each other"},
        {{"--serve", "--port", "0", "--token-file", fifo}, "must be a file of your own"},
        {{"--serve", "--port", "0", "--token-file", link},
         "cannot read token file " + link + ": Too many levels of symbolic links"},
        {{"--serve", "--port", "0", "--token-file", folder}, "must be a file of your own"},
        {{"--serve", "--port", "0", "--token-file", "/dev/zero"}, "must be a file of your own"},
        {{"--serve", "--port", "0", "--token-file", longToken}, "is longer than 256 bytes"},
        {{"--serve", "--handler-threads", "0"}, "--handler-threads needs a number"},
        {{"--serve", "--allow-host", "zef.example:0"}, "--allow-host needs NAME or NAME:PORT"},
        {{"--serve", "--allow-host", "::1"}, "--allow-host needs NAME or NAME:PORT"},
        {{"--allow-host", "zef.example"}, "--allow-host needs --serve"},
        {{"--serve", "ORVA.ZEF.Server", "1", "get"}, "answers HTTP requests only"},
        {{"--port", "0"}, "--port needs --serve"},
        {{"--no-auth"}, "--no-auth needs --serve"},
    };
    if (geteuid() == 0) {
        // Another user's file, however private, is not the operator's token.
        const std::string theirs = root_.Path() + "/their-token";
        root_.Write("/their-token", "their-token-0123456789\n");
        ASSERT_EQ(chmod(theirs.c_str(), 0600), 0);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        cases.push_back(
            {{"--serve", "--port", "0", "--token-file", theirs}, "must be a file of your own"});
    }
    for (const Case& c : cases) {
        zeftest::HostProcess host(OnRoot(root_, c.options));
        EXPECT_EQ(host.FirstLine(), "") << c.message;
        EXPECT_EQ(host.Stop(0), 2) << c.message;
        const std::vector<std::string> lines = host.ErrLines();
        ASSERT_FALSE(lines.empty()) << c.message;
        EXPECT_NE(lines.front().find(c.message), std::string::npos) << lines.front();
    }
    // The first server was not disturbed.
    Connection connection(first.Port());
    EXPECT_EQ(connection
                  .Exchange(RequestBytes("GET", std::string(kQuery) + "get", first.Port(),
                                         Authorized(first)))
                  .body,
              kDisabled);
    EXPECT_EQ(first.Stop(SIGTERM), 0);
}

TEST_F(HttpProgram, RefusesToSwitchOnAndStopsOnSigint) {
    struct Case {
        const char* label;
        const char* file;
        const char* content;
        int code;
    };
    const Case kCases[] = {
        {"OwnRsyncdConf", "/etc/orvainfo.conf", "use_rsyncd_conf=\"yes\"\n", 604},
        {"DaemonDead", "/var/run/rsyncd.pid", "999999999\n", 602},
    };
    for (const Case& c : kCases) {
        zeftest::TempRoot root;
        root.Write(c.file, c.content);
        zeftest::HostProcess host(OnRoot(root, {"--serve", "--port", "0"}));
        const int port = host.Port();
        ASSERT_GT(port, 0) << c.label << ": " << host.FirstLine();
        Connection connection(port);
        const Reply set = connection.Exchange(
            RequestBytes("POST", "/api", port, Authorized(host),
                         "api=ORVA.ZEF.Server&version=1&method=set&enable=true"));
        EXPECT_EQ(set.status, 200) << c.label;
        EXPECT_EQ(set.body, ErrorEnvelope(c.code)) << c.label;
        const Reply get = connection.Exchange(
            RequestBytes("GET", std::string(kQuery) + "get", port, Authorized(host)));
        EXPECT_EQ(get.body, kDisabled) << c.label;
        EXPECT_EQ(host.Stop(SIGINT), 0) << c.label;
        const std::vector<std::string> lines = host.ErrLines();
        EXPECT_EQ(CountContaining(lines, "POST ORVA.ZEF.Server v1 set status=200 code=" +
                                             std::to_string(c.code) + " "),
                  1u)
            << c.label;
        EXPECT_EQ(CountContaining(lines, "zefhost: signal 2, stopping"), 1u) << c.label;
    }
}

// Requests written back to back on one connection are each answered, in
// order; a set among them runs before the get after it.
TEST_F(HttpProgram, AnswersPipelinedRequestsInOrder) {
    zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.FirstLine();
    const Head ok = Authorized(host);
    const std::string q = kQuery;
    Connection connection(port);
    ASSERT_TRUE(connection.Send(
        RequestBytes("GET", q + "get", port, ok) +
        RequestBytes("POST", "/api", port, ok,
                     "api=ORVA.ZEF.Server&version=1&method=set&enable=true") +
        RequestBytes("GET", q + "nope", port, ok) + RequestBytes("GET", q + "get", port, ok)));
    const std::pair<int, std::string> kExpected[] = {
        {200, kDisabled}, {200, kDone}, {404, ErrorEnvelope(103)}, {200, kEnabledIdle}};
    for (const auto& expected : kExpected) {
        const Reply reply = connection.Read();
        EXPECT_EQ(reply.status, expected.first) << expected.second;
        EXPECT_EQ(reply.body, expected.second);
        EXPECT_TRUE(reply.keepAlive);
    }
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// The framing of a request: anything that leaves doubt about where its body
// ends is refused, and the connection is closed, so that no request can be
// smuggled behind it.
TEST_F(HttpProgram, RefusesAmbiguousFramingAndOversizedRequests) {
    zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0", "--body-limit", "1000"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.FirstLine();
    const std::string head = "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             host.Token() +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    const std::string fields = "api=ORVA.ZEF.Server&version=1&method=get";
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    auto chunk = [](const std::string& data) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", data.size());
        return std::string(size) + "\r\n" + data + "\r\n";
    };
    const std::string smuggled =
        "GET /api?api=ORVA.ZEF.Server&version=1&method=set&enable=true "
        "HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string len = "Content-Length: " + std::to_string(fields.size()) + "\r\n";
    struct Case {
        const char* label;
        std::string bytes;
        int status;
    };
    const Case kCases[] = {
        {"TwoDifferentLengths", head + len + "Content-Length: 5\r\n\r\n" + fields, 400},
        {"ListOfDifferentLengths",
         head + "Content-Length: " + std::to_string(fields.size()) + ", 5\r\n\r\n" + fields, 400},
        {"LengthNotANumber", head + "Content-Length: 4x\r\n\r\n" + fields, 400},
        {"NegativeLength", head + "Content-Length: -1\r\n\r\n" + fields, 400},
        {"LengthThenChunked", head + len + chunked + "\r\n" + chunk(fields) + "0\r\n\r\n", 400},
        {"ChunkedThenLength", head + chunked + len + "\r\n" + chunk(fields) + "0\r\n\r\n", 400},
        {"OtherCodingThenLength", head + "Transfer-Encoding: gzip\r\n" + len + "\r\n" + fields,
         400},
        // Chunked alone is the only coding read: any other, or a list, is
        // not implemented, whatever comes last.
        {"ChunkedNotLast", head + "Transfer-Encoding: chunked, gzip\r\n\r\n" + fields, 501},
        {"GzipThenChunked",
         head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk(fields) + "0\r\n\r\n", 501},
        {"UnknownThenChunked",
         head + "Transfer-Encoding: foo, chunked\r\n\r\n" + chunk(fields) + "0\r\n\r\n", 501},
        {"ChunkedWithParameter",
         head + "Transfer-Encoding: chunked;q=1\r\n\r\n" + chunk(fields) + "0\r\n\r\n", 501},
        {"ChunkedTwiceInAList",
         head + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunk(fields) + "0\r\n\r\n", 501},
        // Refused by the parser already, as a framing it cannot read.
        {"ChunkedInTwoFields", head + chunked + chunked + "\r\n" + chunk(fields) + "0\r\n\r\n",
         400},
        {"OtherCodingAlone", head + "Transfer-Encoding: identity\r\n\r\n" + fields, 501},
        // A request that would be answered if its chunks were read.
        {"ChunkedInHttp10",
         "POST /api HTTP/1.0" + head.substr(head.find("\r\n")) + chunked + "\r\n" + chunk(fields) +
             "0\r\n\r\n",
         400},
        {"BadChunkSize", head + chunked + "\r\nzz\r\n" + fields + "\r\n0\r\n\r\n", 400},
        {"NotHttp", "HELLO\r\n\r\n", 400},
        // Over the limit: at once from the length, before any body is sent.
        {"LengthOverLimit", head + "Content-Length: 1001\r\n\r\n", 413},
        // As soon as the chunks pass it.
        {"ChunksOverLimit",
         head + chunked + "\r\n" + chunk(std::string(600, 'a')) + chunk(std::string(600, 'a')),
         413},
        {"HeadOverLimit",
         "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " +
             std::string(orvahost::kHttpHeadLimit, 'p') + "\r\n\r\n",
         431},
    };
    for (const Case& c : kCases) {
        Connection connection(port);
        const Reply reply = connection.Exchange(c.bytes + smuggled);
        EXPECT_EQ(reply.status, c.status) << c.label;
        EXPECT_EQ(reply.body, ErrorEnvelope(120)) << c.label;
        EXPECT_FALSE(reply.keepAlive) << c.label;
        EXPECT_TRUE(connection.ClosedByServer()) << c.label;
    }

    // A field that must be single, given twice, is refused at the head,
    // with or without the token: the body announced is never waited for.
    const std::string bare = "POST /api HTTP/1.1\r\n";
    const std::string self = "Host: 127.0.0.1\r\n";
    const std::string bearer = "Authorization: Bearer " + host.Token() + "\r\n";
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string pending = "Content-Length: 500\r\n";
    const Case kRepeats[] = {
        {"Hosts", bare + self + self + bearer + form + pending + "\r\n", 400},
        {"HostsWithoutToken", bare + self + self + form + pending + "\r\n", 400},
        {"Origins",
         bare + self + bearer + "Origin: http://127.0.0.1\r\nOrigin: http://127.0.0.1\r\n" + form +
             pending + "\r\n",
         400},
        {"Tokens", bare + self + bearer + bearer + form + pending + "\r\n", 400},
        {"Types", bare + self + bearer + form + form + pending + "\r\n", 400},
        {"Lengths", bare + self + bearer + form + pending + pending + "\r\n", 400},
        {"Codings", bare + self + bearer + form + chunked + chunked + "\r\n", 400},
    };
    for (const Case& c : kRepeats) {
        Connection connection(port);
        const Reply reply = connection.Exchange(c.bytes);
        EXPECT_EQ(reply.status, c.status) << c.label;
        EXPECT_EQ(reply.body, ErrorEnvelope(120)) << c.label;
        EXPECT_FALSE(reply.keepAlive) << c.label;
        EXPECT_TRUE(connection.ClosedByServer()) << c.label;
    }

    // Bodies up to the limit are taken, in either framing.
    const std::string padded =
        fields + "&additional=" + std::string(1000 - fields.size() - 12, 'x');
    ASSERT_EQ(padded.size(), 1000u);
    const std::string kAccepted[] = {
        head + "Content-Length: 1000\r\n\r\n" + padded,
        head + chunked + "\r\n" + chunk(padded.substr(0, 400)) + chunk(padded.substr(400)) +
            "0\r\n\r\n",
    };
    for (const std::string& bytes : kAccepted) {
        Connection connection(port);
        const Reply reply = connection.Exchange(bytes);
        EXPECT_EQ(reply.status, 200) << bytes.substr(0, 200);
        EXPECT_EQ(reply.body, kDisabled);
    }
    // Chunked in any case, with blanks around it; trailer fields are read
    // and dropped, never taken for headers.
    const std::string untyped =
        "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + host.Token() + "\r\n";
    const std::string typeField = "Content-Type: application/x-www-form-urlencoded\r\n";
    struct Coded {
        const char* label;
        std::string bytes;
        int status;
        std::string envelope;
    };
    const Coded kCoded[] = {
        {"UpperCase", head + "Transfer-Encoding: CHUNKED\r\n\r\n" + chunk(fields) + "0\r\n\r\n",
         200, kDisabled},
        {"Blanks", head + "Transfer-Encoding:  chunked \r\n\r\n" + chunk(fields) + "0\r\n\r\n", 200,
         kDisabled},
        {"TrailerIgnored", head + chunked + "\r\n" + chunk(fields) + "0\r\nX-Note: 1\r\n\r\n", 200,
         kDisabled},
        // A body's type must come with the head: one in the trailer does
        // not make the body a form.
        {"TypeOnlyInTrailer",
         untyped + chunked + "\r\n" + chunk(fields) + "0\r\n" + typeField + "\r\n", 400,
         ErrorEnvelope(120)},
    };
    for (const Coded& c : kCoded) {
        Connection connection(port);
        const Reply reply = connection.Exchange(c.bytes);
        EXPECT_EQ(reply.status, c.status) << c.label;
        EXPECT_EQ(reply.body, c.envelope) << c.label;
    }
    // None of the smuggled sets ran.
    Connection check(port);
    EXPECT_EQ(
        check.Exchange(RequestBytes("GET", std::string(kQuery) + "get", port, Authorized(host)))
            .body,
        kDisabled);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    const std::vector<std::string> lines = host.ErrLines();
    EXPECT_EQ(CountContaining(lines, "body over the limit of 1000 bytes"), 2u);
}

// The documented form limit is the real one: 64 KiB of fields are taken.
TEST_F(HttpProgram, TakesFormBodiesUpToTheDefaultLimit) {
    zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.FirstLine();
    const std::string fields = "api=ORVA.ZEF.Server&version=1&method=get&additional=";
    const std::string atLimit =
        fields + std::string(orvahost::kDefaultHttpBodyLimit - fields.size(), 'x');
    Connection connection(port);
    const Reply reply =
        connection.Exchange(RequestBytes("POST", "/api", port, Authorized(host), atLimit));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kDisabled);
    Connection over(port);
    EXPECT_EQ(
        over.Exchange(RequestBytes("POST", "/api", port, Authorized(host), atLimit + "x")).status,
        413);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// Slow and idle clients cost a socket each, no thread: a get is answered
// while all of them are still open.
TEST_F(HttpProgram, AnswersWhileManyClientsAreSlowOrIdle) {
    zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.FirstLine();
    constexpr int kIdle = 500;
    constexpr int kSlow = 100;
    std::vector<std::unique_ptr<Connection>> idle;
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<Connection>(port));
        ASSERT_TRUE(idle.back()->Connected()) << i;
    }
    const std::string partial = "GET /api?api=ORVA.ZEF.Server&version=1&method=get HTTP/1.1\r\n";
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<Connection>(port));
        ASSERT_TRUE(slow.back()->Send(partial)) << i;
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& connection : slow) {
            ASSERT_TRUE(connection->Send("X-Slow: " + std::to_string(round) + "\r\n"));
        }
        Connection client(port);
        const Reply reply = client.Exchange(
            RequestBytes("GET", std::string(kQuery) + "get", port, Authorized(host)));
        EXPECT_EQ(reply.status, 200) << "round " << round;
        EXPECT_EQ(reply.body, kDisabled) << "round " << round;
    }
    // Every slow and idle client is still connected and waiting.
    int ended = 0;
    for (auto& connection : idle) {
        ended += connection->EndedOrSentSomething() ? 1 : 0;
    }
    for (auto& connection : slow) {
        ended += connection->EndedOrSentSomething() ? 1 : 0;
    }
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// Under a file-size limit the platform's write fails; the host lives on,
// replies with the handler's error, and leaves no temporary file behind.
TEST_F(HttpProgram, SurvivesAFileSizeLimit) {
    // A service map larger than the limit: rewriting it is the write that fails.
    root_.Write("/etc/servicemap.list", zeftest::PaddedServiceMap());
    zeftest::HostProcess host(
        OnRoot(root_, {"--serve", "--port", "0"}), zeftest::Stdout::kPipe, zeftest::Stderr::kRead,
        {"prlimit", "--fsize=" + std::to_string(zeftest::kFileSizeLimit), "--"});
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.FirstLine();
    Connection connection(port);
    const Reply set = connection.Exchange(
        RequestBytes("GET", std::string(kQuery) + "set&enable=true", port, Authorized(host)));
    EXPECT_EQ(set.status, 200);
    // The service map cannot be written: the handler's own code for it.
    EXPECT_EQ(set.body, ErrorEnvelope(608));
    const Reply get = connection.Exchange(
        RequestBytes("GET", std::string(kQuery) + "get", port, Authorized(host)));
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body.rfind(R"({"success":true,)", 0), 0u) << get.body;
    EXPECT_TRUE(host.Running());
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    EXPECT_EQ(zeftest::RunCommand("find '" + root_.Path() + "' -name '*.tmp*'").out, "");
}

// Clients on several threads at once, each on its own kept-alive connection.
TEST_F(HttpProgram, ServesConcurrentClients) {
    zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << "first line: " << host.FirstLine();
    const Head ok = Authorized(host);

    constexpr int kThreads = 8;
    constexpr int kRequestsEach = 50;
    std::atomic<int> wrong{0};
    std::vector<std::string> firstWrong(kThreads);  // each thread writes its own
    struct Role {
        const char* method;
        bool switches;
        int status;
        std::string envelope;
        const char* orEnvelope;  // a read sees whichever state the last switch left
    };
    const Role kRoles[] = {
        {"set", true, 200, kDone, nullptr},
        {"nope", false, 404, ErrorEnvelope(103), nullptr},
        {"get", false, 200, kDisabled, kEnabledIdle},
        {"get", false, 200, kDisabled, kEnabledIdle},
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Connection connection(port);
            // A quarter of the threads switch the server on and off, a
            // quarter ask for a method that does not exist, the rest read:
            // error replies, writes and reads interleave on the server.
            const Role role = kRoles[t % std::size(kRoles)];
            for (int i = 0; i < kRequestsEach; ++i) {
                const std::string target =
                    std::string(kQuery) + role.method +
                    (role.switches ? (i % 2 == 0 ? "&enable=true" : "&enable=false") : "");
                const Reply reply = connection.Exchange(RequestBytes("GET", target, port, ok));
                const bool expected =
                    reply.status == role.status &&
                    (reply.body == role.envelope ||
                     (role.orEnvelope != nullptr && reply.body == role.orEnvelope));
                if (!expected) {
                    ++wrong;
                    if (firstWrong[t].empty()) {
                        firstWrong[t] = std::to_string(reply.status) + " " + reply.body;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    for (const std::string& first : firstWrong) {
        EXPECT_TRUE(first.empty()) << first;
    }
    // The last switch of every switching thread turned the server off.
    static_assert(kRequestsEach % 2 == 0, "the switching threads end on enable=false");
    Connection check(port);
    EXPECT_EQ(check.Exchange(RequestBytes("GET", std::string(kQuery) + "get", port, ok)).body,
              kDisabled);

    EXPECT_EQ(host.Stop(SIGTERM), 0);
    const std::vector<std::string> lines = host.ErrLines();
    const std::size_t perQuarter = kThreads / std::size(kRoles) * kRequestsEach;
    EXPECT_EQ(CountContaining(lines, "GET ORVA.ZEF.Server v1 get status=200 code=0 "),
              2 * perQuarter + 1);
    EXPECT_EQ(CountContaining(lines, "GET ORVA.ZEF.Server v1 set status=200 code=0 "), perQuarter);
    EXPECT_EQ(CountContaining(lines, "GET ORVA.ZEF.Server v1 nope status=404 code=103 "),
              perQuarter);
}

// The page holds no secret and the host sets no cookie: the page is
// answered to anyone, an old token address moves the token into the
// fragment (which no request carries), and only the bearer header opens
// /api and /methods.
TEST_F(HttpProgram, PageNeedsNoCookieAndOldTokenAddressesMoveToTheFragment) {
    zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.FirstLine();
    const std::string token = host.Token();
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    const std::string cookie = "Cookie: zefhost_token_" + std::to_string(port) + "=" + token +
                               "\r\nOrigin: " + self + "\r\n";
    struct Case {
        const char* label;
        const char* method;
        std::string target;
        Head head;
        int status;
        std::string location;
    };
    const Case kCases[] = {
        {"Page", "GET", "/", {}, 200, ""},
        {"OldTokenAddress", "GET", "/?token=" + token, {}, 303, "/#token=" + token},
        {"WrongToken", "GET", "/?token=" + std::string(token.size(), '0'), {}, 303, "/"},
        {"InjectedText", "GET", "/?token=%0d%0aSet-Cookie:%20a=b", {}, 303, "/"},
        {"MethodsWithBearer", "POST", "/methods", {token, "", ""}, 200, ""},
        {"MethodsWithOldCookie", "POST", "/methods", {"", "", cookie}, 401, ""},
        {"ApiWithOldCookie", "POST", std::string(kQuery) + "get", {"", "", cookie}, 401, ""},
    };
    for (const Case& c : kCases) {
        Connection connection(port);
        const Reply reply = connection.Exchange(RequestBytes(c.method, c.target, port, c.head));
        EXPECT_EQ(reply.status, c.status) << c.label;
        EXPECT_EQ(reply.location, c.location) << c.label;
        EXPECT_EQ(reply.setCookie, "") << c.label;
    }
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    // The old address's token is not logged with it.
    EXPECT_EQ(CountContaining(host.ErrLines(), token), 0u);
}

// A handler that never returns holds one handler thread, not a loop: the
// other module is still answered, and a stop ends the host after its grace
// (status 1), naming the call that was stuck.
TEST_F(HttpProgram, StopEndsTheHostPastAHandlerThatNeverReturns) {
    zeftest::HostProcess host(OnRoot(root_, {"--module", ZEF_MODULE_PATH, "--module",
                                             ZEF_HANGING_MODULE_PATH, "--serve", "--port", "0"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.FirstLine();
    Connection hanging(port);
    ASSERT_TRUE(hanging.Send(
        RequestBytes("GET", "/api?api=T.Hang&version=1&method=hang", port, Authorized(host))));
    host.AwaitErr("the handler has started");
    ASSERT_EQ(CountContaining(host.ErrLines(), "the handler has started"), 1u);
    Connection other(port);
    EXPECT_EQ(
        other.Exchange(RequestBytes("GET", std::string(kQuery) + "get", port, Authorized(host)))
            .body,
        kDisabled);
    EXPECT_EQ(host.Stop(SIGTERM), 1);
    const std::vector<std::string> lines = host.ErrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "zefhost: stopped with a handler still running after 5 s: T.Hang v1 hang");
}

// Clients without the token that keep every connection busy cannot keep
// the operator out: each of the operator's connections takes the place of
// one of theirs.
TEST_F(HttpProgram, TokenlessClientsAtTheCapCannotKeepTheOperatorOut) {
    zeftest::HostProcess host(
        OnRoot(root_, {"--serve", "--port", "0", "--max-connections", "200"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.FirstLine();
    const std::string icon = RequestBytes("GET", "/icon.svg", port, Head{});
    std::vector<std::unique_ptr<Connection>> holders;
    for (int i = 0; i < 250; ++i) {
        holders.push_back(std::make_unique<Connection>(port));
        holders.back()->Exchange(icon);
    }
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        // Between the operator's gets the holders ask again, or reconnect
        // where they were displaced.
        for (std::size_t h = static_cast<std::size_t>(i % 10); h < holders.size(); h += 10) {
            if (holders[h]->Exchange(icon).status != 200) {
                holders[h] = std::make_unique<Connection>(port);
                holders[h]->Exchange(icon);
            }
        }
        Connection operatorConnection(port);
        const Reply reply = operatorConnection.Exchange(
            RequestBytes("GET", std::string(kQuery) + "get", port, Authorized(host)));
        answered += reply.status == 200 && reply.body == kDisabled ? 1 : 0;
    }
    EXPECT_EQ(answered, 100);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    EXPECT_GE(CountContaining(host.ErrLines(), "took the place of the connection"), 1u);
}

// The same from another local user: a process of theirs holds tokenless
// connections at the cap, asking for a page file every second.
TEST_F(HttpProgram, AnotherUsersClientsCannotKeepTheOperatorOut) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "runs the other user's clients through setpriv, which needs root";
    }
    zeftest::HostProcess host(
        OnRoot(root_, {"--serve", "--port", "0", "--max-connections", "100"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.FirstLine();
    static const char kHolder[] = R"(
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
ask = b"GET /icon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
def fresh():
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(2)
    return s
held = [fresh() for _ in range(count)]
first = True
while True:
    for i, s in enumerate(held):
        try:
            s.sendall(ask)
            if not s.recv(4096):
                raise OSError("closed")
        except OSError:
            held[i] = fresh()
    if first:
        print("holding", flush=True)
        first = False
    time.sleep(1)
)";
    const zeftest::CommandRun whoami =
        zeftest::RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups id -u");
    ASSERT_EQ(whoami.out, "65534\n");
    std::vector<std::string> words = {"setpriv",        "--reuid=65534",      "--regid=65534",
                                      "--clear-groups", "/usr/bin/python3",   "-c",
                                      kHolder,          std::to_string(port), "150"};
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t holder = -1;
    const int spawned = posix_spawnp(&holder, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    ASSERT_EQ(spawned, 0);
    FILE* said = fdopen(out[0], "r");
    char line[64] = {};
    const bool holding = fgets(line, sizeof line, said) != nullptr;
    int answered = 0;
    for (int i = 0; holding && i < 100; ++i) {
        Connection connection(port);
        const Reply reply = connection.Exchange(
            RequestBytes("GET", std::string(kQuery) + "get", port, Authorized(host)));
        answered += reply.status == 200 && reply.body == kDisabled ? 1 : 0;
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    fclose(said);
    EXPECT_STREQ(line, "holding\n");
    EXPECT_EQ(answered, 100);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    EXPECT_GE(CountContaining(host.ErrLines(), "took the place of the connection"), 1u);
}

// Requests without the token are logged a few lines a second per status;
// the rest are counted in summary lines, so that a flood costs the log a
// few lines, and no request goes uncounted.
TEST_F(HttpProgram, TokenlessFloodIsSummarisedInTheLog) {
    zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.FirstLine();
    constexpr int kConnections = 4;
    constexpr int kEach = 500;
    const std::string refused = RequestBytes("GET", std::string(kQuery) + "get", port, Head{});
    std::vector<std::thread> threads;
    std::atomic<int> answered401{0};
    for (int t = 0; t < kConnections; ++t) {
        threads.emplace_back([&] {
            Connection connection(port);
            for (int i = 0; i < kEach; ++i) {
                answered401 += connection.Exchange(refused).status == 401 ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(answered401.load(), kConnections * kEach);
    // The operator's own requests are all logged.
    Connection operatorConnection(port);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(
            operatorConnection
                .Exchange(RequestBytes("GET", std::string(kQuery) + "get", port, Authorized(host)))
                .status,
            200);
    }
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    const std::vector<std::string> lines = host.ErrLines();
    static const std::regex kSummary(
        R"(^\S+ - ([0-9]+) more lines for requests without the token answered 401 not logged )"
        R"(\(at most 10 a second each\)$)");
    std::size_t logged = 0;
    std::size_t summarised = 0;
    std::size_t summaries = 0;
    std::size_t bytes = 0;
    for (const std::string& line : lines) {
        bytes += line.size() + 1;
        std::smatch match;
        if (std::regex_match(line, match, kSummary)) {
            summarised += std::stoul(match.str(1));
            ++summaries;
        } else if (line.find(" GET /api status=401 code=105 ") != std::string::npos) {
            ++logged;
        }
    }
    EXPECT_EQ(logged + summarised, static_cast<std::size_t>(kConnections * kEach));
    EXPECT_GE(summaries, 1u);
    EXPECT_LE(logged, 10 * (summaries + 1));
    EXPECT_EQ(CountContaining(lines, " GET ORVA.ZEF.Server v1 get status=200 code=0 "), 20u);
    // Unbounded, the flood alone would be some 260 KB.
    EXPECT_LT(bytes, 64u * 1024);
}

// With stderr a pipe that nobody reads, or closed, requests are still
// answered and a signal still stops the host: the log drops what it cannot
// write.
TEST_F(HttpProgram, AStoppedOrMissingLogReaderHoldsNothingUp) {
    struct Case {
        const char* label;
        std::vector<std::string> wrapper;
        zeftest::Stderr err;
    };
    const Case kCases[] = {
        {"PipeNobodyReads", {}, zeftest::Stderr::kUnread},
        {"StderrClosed", {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&-"}, zeftest::Stderr::kRead},
    };
    for (const Case& c : kCases) {
        zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0"}), zeftest::Stdout::kPipe,
                                  c.err, c.wrapper);
        const int port = host.Port();
        ASSERT_GT(port, 0) << c.label << ": " << host.FirstLine();
        // Far more log than a pipe holds (64 KiB): some 150 bytes a request.
        Connection connection(port);
        int answered = 0;
        for (int i = 0; i < 2000; ++i) {
            answered += connection.Exchange(RequestBytes("GET", std::string(kQuery) + "get", port,
                                                         Authorized(host)))
                                    .status == 200
                            ? 1
                            : 0;
        }
        EXPECT_EQ(answered, 2000) << c.label;
        EXPECT_EQ(host.Stop(SIGTERM), 0) << c.label;
    }
}

// ---- the server class on handlers of our own ----------------------------------

void EchoesParams(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    response->SetSuccess(static_cast<orvahost::Request*>(request)->Params());
}
// 6 MiB that no shifted copy of itself matches: each 8 bytes name their
// own place.
const std::string& LargeText() {
    static const std::string text = [] {
        constexpr std::size_t kBlocks = 6 * 1024 * 1024 / 8;
        std::string made;
        made.reserve(kBlocks * 8);
        char block[9];
        for (std::size_t i = 0; i < kBlocks; ++i) {
            std::snprintf(block, sizeof block, "%07zx,", i);
            made.append(block, 8);
        }
        return made;
    }();
    return text;
}
void RepliesLarge(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetSuccess(Json::Value(LargeText()));
}
void RepliesTwice(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetSuccess(Json::Value());
    response->SetSuccess(Json::Value());
}
void Throws(ORVA::APIRequest*, ORVA::APIResponse*) {
    throw std::runtime_error("handler gave up");
}
void Refuses(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetError(607, Json::Value());
}

using zeftest::Gate;

Gate& TheGate() {
    static Gate gate;
    return gate;
}

void WaitsAtTheGate(ORVA::APIRequest*, ORVA::APIResponse* response) {
    TheGate().Pass();
    response->SetSuccess(Json::Value("passed"));
}

// How many times it was called, this one included.
void CountsItsCalls(ORVA::APIRequest*, ORVA::APIResponse* response) {
    static std::atomic<int> calls{0};
    response->SetSuccess(Json::Value(++calls));
}

// The thread the latest of the two calls below was made on.
std::atomic<std::thread::id> gCalledOn;

void RecordsItsThread(ORVA::APIRequest*, ORVA::APIResponse* response) {
    gCalledOn.store(std::this_thread::get_id());
    response->SetSuccess(Json::Value("here"));
}

// Makes allocation number N on its thread fail from here on: what the
// thread does with the answer meets it.
void FailsAnAllocationLater(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    const long n = static_cast<orvahost::Request*>(request)->Params()["n"].asInt();
    response->SetSuccess(Json::Value("armed"));
    gCalledOn.store(std::this_thread::get_id());
    zeftest::ArmAllocationFailure(n);
}

class HttpInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        IgnoreSigpipe();
        static const APIEntry kTable[] = {{"T", 1, "echo", EchoesParams},
                                          {"T", 1, "twice", RepliesTwice},
                                          {"T", 1, "throws", Throws},
                                          {"T", 1, "refuses", Refuses},
                                          {"T", 1, "wait", WaitsAtTheGate},
                                          {"T", 1, "count", CountsItsCalls},
                                          {"T", 1, "failalloc", FailsAnAllocationLater},
                                          {"T", 1, "where", RecordsItsThread},
                                          {"T", 1, "large", RepliesLarge},
                                          {nullptr, 0, nullptr, nullptr}};
        TheGate().Shut();
        std::string error;
        ASSERT_TRUE(registry_.Bind(kTable, "test", &error)) << error;
        settings_.token = kTestToken;
    }
    void Start() {
        server_ = std::make_unique<orvahost::HttpServer>(
            registry_,
            [this](const std::string& line) {
                const std::lock_guard<std::mutex> lock(logMutex_);
                log_.push_back(line);
            },
            settings_);
        std::string error;
        ASSERT_TRUE(server_->Bind(kLoopback, 0, &error)) << error;
        serving_ = std::thread([this] { server_->Serve(); });
    }
    void TearDown() override {
        TheGate().Open();
        if (serving_.joinable()) {
            server_->Stop();
            serving_.join();
        }
    }
    void Restart() {
        TearDown();
        TheGate().Shut();
        server_.reset();
        {
            const std::lock_guard<std::mutex> lock(logMutex_);
            log_.clear();
        }
        Start();
    }
    std::vector<std::string> StoppedLog() {
        TearDown();
        return log_;
    }
    int Port() const { return server_->Port(); }
    Reply Get(const std::string& target) {
        Connection connection(Port());
        return connection.Exchange(RequestBytes("GET", target, Port(), Head{kTestToken, "", ""}));
    }
    // The reply to a request whose call armed an allocation failure: a bare
    // 503 with Retry-After (true), the connection closed, or the answer
    // when the failure came after it was on its way; the next request is
    // served all the same.
    bool OnlyItsRequestPaid(const Reply& reply, bool reached, const std::string& label) {
        if (reply.status == 503) {
            EXPECT_EQ(reply.retryAfter, "1") << label;
            EXPECT_FALSE(reply.keepAlive) << label;
        } else if (reply.status != -1) {
            EXPECT_EQ(reply.status, 200) << label;
            EXPECT_EQ(reply.body, R"({"success":true,"data":"armed"})") << label;
        }
        EXPECT_TRUE(reached || reply.status == 200) << label;
        EXPECT_EQ(Get("/api?api=T&version=1&method=echo&a=1").body,
                  R"({"success":true,"data":{"a":1}})")
            << label << ": the host goes on";
        return reply.status == 503;
    }
    // Two calls, one on each connection, that wait at the gate.
    void HoldTwoCalls(Connection* first, Connection* second) {
        const std::string wait = RequestBytes("GET", "/api?api=T&version=1&method=wait", Port(),
                                              Head{kTestToken, "", ""});
        ASSERT_TRUE(first->Send(wait));
        ASSERT_TRUE(second->Send(wait));
        ASSERT_TRUE(TheGate().AwaitWaiting(2));
    }
    // Opens the gate: both held calls are answered, and their connections
    // kept for more.
    void ReleaseHeldCalls(Connection* first, Connection* second) {
        TheGate().Open();
        for (Connection* connection : {first, second}) {
            const Reply reply = connection->Read();
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, R"({"success":true,"data":"passed"})");
            EXPECT_TRUE(reply.keepAlive);
        }
    }

    orvahost::Registry registry_;
    orvahost::HttpServer::Settings settings_;
    std::unique_ptr<orvahost::HttpServer> server_;
    std::thread serving_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

TEST_F(HttpInProcess, FieldTextBecomesJsonOrString) {
    Start();
    const std::string deepest =
        std::string(orvahost::kMaxJsonDepth, '[') + std::string(orvahost::kMaxJsonDepth, ']');
    const std::string tooDeep = "[" + deepest + "]";
    struct Case {
        std::string fields;  // as sent, URL-encoded
        std::string params;  // what the handler saw
    };
    const Case kCases[] = {
        {"b=true&n=5&x=-1.5&z=null", R"({"b":true,"n":5,"x":-1.5,"z":null})"},
        {"s=abc&q=%225%22&w=two+words&e=&bare",
         R"({"bare":"","e":"","q":"5","s":"abc","w":"two words"})"},
        {"l=%5B1%2C%22a%22%5D&o=%7B%22k%22%3A%5Btrue%5D%7D", R"({"l":[1,"a"],"o":{"k":[true]}})"},
        // Not one complete JSON text: kept as typed.
        {"a=%5B1%2C&t=true%20false&u=%22open&y=yes",
         R"({"a":"[1,","t":"true false","u":"\"open","y":"yes"})"},
        // Numbers the grammar has not: as typed; those it has: numbers.
        {"a=007&b=01&c=-01&d=1.&e=%2B1&f=-",
         R"({"a":"007","b":"01","c":"-01","d":"1.","e":"+1","f":"-"})"},
        {"a=0&b=-0.5&c=1E2&d=-0", R"({"a":0,"b":-0.5,"c":100.0,"d":0})"},
        // Nested as deep as the reader goes: the value; deeper: the text.
        {"d=" + deepest, R"({"d":)" + deepest + "}"},
        {"d=" + tooDeep, R"({"d":")" + tooDeep + R"("})"},
        {"d=" + std::string(5000, '['), R"({"d":")" + std::string(5000, '[') + R"("})"},
        {"", "{}"},
    };
    for (const Case& c : kCases) {
        const std::string envelope = R"({"success":true,"data":)" + c.params + "}";
        const Reply get =
            Get("/api?api=T&version=1&method=echo" + (c.fields.empty() ? "" : "&" + c.fields));
        EXPECT_EQ(get.body, envelope) << "GET " << c.fields.substr(0, 60);
        Connection connection(Port());
        const Reply post =
            connection.Exchange(RequestBytes("POST", "/api", Port(), Head{kTestToken, "", ""},
                                             "api=T&version=1&method=echo&" + c.fields));
        EXPECT_EQ(post.body, envelope) << "POST " << c.fields.substr(0, 60);
    }
}

TEST_F(HttpInProcess, StatusFollowsWhoMadeTheReply) {
    Start();
    struct Case {
        const char* method;
        int status;
        int code;
        const char* logged;
    };
    const Case kCases[] = {
        {"refuses", 200, 607, " GET T v1 refuses status=200 code=607 "},
        {"twice", 500, 100, " GET T v1 twice status=500 code=100 "},
        {"throws", 500, 100, " GET T v1 throws status=500 code=100 "},
    };
    for (const Case& c : kCases) {
        const Reply reply = Get(std::string("/api?api=T&version=1&method=") + c.method);
        EXPECT_EQ(reply.status, c.status) << c.method;
        EXPECT_EQ(reply.body, ErrorEnvelope(c.code)) << c.method;
    }
    const std::vector<std::string> log = StoppedLog();
    ASSERT_EQ(log.size(), std::size(kCases));
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        EXPECT_TRUE(std::regex_match(log[i], kRequestLine)) << log[i];
        EXPECT_NE(log[i].find(kCases[i].logged), std::string::npos) << log[i];
    }
    // The host's reason goes with the line; the client learns only the code.
    EXPECT_NE(log[1].find("made 2 replies"), std::string::npos) << log[1];
    EXPECT_NE(log[2].find("handler gave up"), std::string::npos) << log[2];
}

TEST_F(HttpInProcess, RequestTextCannotForgeLogLines) {
    Start();
    const std::string longName(200, 'n');
    Get("/api?api=T%0AGET%20T%20v1%20echo&version=1&method=echo");
    Get("/api?api=T&version=1&method=" + longName);
    Get("/api?api=%25s%25n&version=1&method=echo");
    const std::vector<std::string> log = StoppedLog();
    ASSERT_EQ(log.size(), 3u);
    for (const std::string& line : log) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_LT(line.size(), 400u) << line;
    }
    EXPECT_NE(log[0].find(" GET T?GET?T?v1?echo v1 echo status=404 code=102 "), std::string::npos)
        << log[0];
    EXPECT_NE(log[1].find(std::string(64, 'n') + "... status=404 code=103"), std::string::npos)
        << log[1];
    EXPECT_NE(log[2].find(" GET %s%n v1 echo status=404 code=102 "), std::string::npos) << log[2];
}

// A head that does not come in time closes the connection, whether nothing
// came, part of it, or a kept-alive connection went quiet after a reply.
TEST_F(HttpInProcess, ClosesConnectionsThatMissTheirDeadline) {
    settings_.headTimeout = std::chrono::milliseconds(300);
    settings_.bodyTimeout = std::chrono::milliseconds(300);
    Start();
    const std::string get =
        RequestBytes("GET", "/api?api=T&version=1&method=echo", Port(), Head{kTestToken, "", ""});
    struct Case {
        const char* label;
        std::string first;  // what the client sends, then nothing more
        int replies;        // replies it gets before the close
    };
    const Case kCases[] = {
        {"Silent", "", 0},
        {"HalfAHead", get.substr(0, 20), 0},
        {"HeadWithoutBody",
         RequestBytes("POST", "/api", Port(),
                      Head{kTestToken, "",
                           "Content-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 50\r\n"}) +
             "ab",
         0},
        {"IdleAfterReply", get, 1},
    };
    for (const Case& c : kCases) {
        Connection connection(Port());
        if (!c.first.empty()) {
            ASSERT_TRUE(connection.Send(c.first)) << c.label;
        }
        for (int i = 0; i < c.replies; ++i) {
            EXPECT_EQ(connection.Read().status, 200) << c.label;
        }
        EXPECT_TRUE(connection.ClosedByServer()) << c.label;
    }
    const std::vector<std::string> log = StoppedLog();
    EXPECT_EQ(CountContaining(log, "closed: the request head did not arrive within 300 ms"), 1u);
    EXPECT_EQ(CountContaining(log, "closed: the request body did not arrive within 300 ms"), 1u);
}

// Past the cap a new connection is closed at once, never queued; a freed
// place is taken again.
TEST_F(HttpInProcess, ClosesConnectionsPastTheCap) {
    settings_.maxConnections = 3;
    Start();
    const std::string get =
        RequestBytes("GET", "/api?api=T&version=1&method=echo", Port(), Head{kTestToken, "", ""});
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Connection>(Port()));
        // Answered, so the server has taken it in.
        EXPECT_EQ(held.back()->Exchange(get).status, 200) << i;
    }
    Connection refused(Port());
    ASSERT_TRUE(refused.Connected());
    EXPECT_TRUE(refused.ClosedByServer());
    held.pop_back();
    // The server notices the close on its own time; a few tries at most.
    int status = -1;
    for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
        Connection again(Port());
        status = again.Exchange(get).status;
        if (status != 200) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_EQ(status, 200);
    const std::vector<std::string> log = StoppedLog();
    EXPECT_GE(CountContaining(log, "connection refused: 3 connections open, the limit"), 1u);
}

// However a head is cut on its way, and whatever its size against the reads
// the server makes, it is read whole; so is a pipelined head after it, and
// the next one after the connection has waited idle.
TEST_F(HttpInProcess, ReadsEveryHeadHoweverItArrives) {
    Start();
    const auto request = [this](std::size_t size, int n) {
        const std::string target = "/api?api=T&version=1&method=echo&n=" + std::to_string(n);
        const std::size_t bare =
            RequestBytes("GET", target, Port(), Head{kTestToken, "", ""}).size();
        const std::string pad = "X-Pad: \r\n";
        std::string extra;
        if (size >= bare + pad.size()) {
            extra = "X-Pad: " + std::string(size - bare - pad.size(), 'p') + "\r\n";
        }
        return RequestBytes("GET", target, Port(), Head{kTestToken, "", extra});
    };
    const auto body = [](int n) {
        return R"({"success":true,"data":{"n":)" + std::to_string(n) + "}}";
    };
    struct Case {
        std::size_t size;
        std::vector<std::size_t> cuts;  // where the head is split, each piece sent apart
        bool pipelined;                 // a second request follows in the same send
    };
    const Case cases[] = {
        {0, {}, false},           {0, {1}, false},     {0, {20, 40}, false}, {255, {}, false},
        {256, {}, false},         {257, {}, false},    {257, {256}, false},  {300, {255}, false},
        {300, {256}, false},      {300, {257}, false}, {511, {}, false},     {512, {}, false},
        {513, {}, false},         {513, {512}, false}, {4000, {}, false},    {4000, {256}, false},
        {4000, {1, 2000}, false}, {256, {}, true},     {300, {}, true},      {4000, {}, true},
    };
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.size) + (c.cuts.empty() ? "" : " cut") +
                                  (c.pipelined ? " pipelined" : "");
        Connection connection(Port());
        const std::string head = request(c.size, 1);
        ASSERT_TRUE(c.size == 0 || head.size() == c.size) << label << ": " << head.size();
        std::size_t from = 0;
        for (const std::size_t cut : c.cuts) {
            ASSERT_TRUE(connection.Send(head.substr(from, cut - from))) << label;
            from = cut;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(connection.Send(head.substr(from) + (c.pipelined ? request(0, 2) : "")))
            << label;
        Reply reply = connection.Read();
        EXPECT_EQ(reply.status, 200) << label;
        EXPECT_EQ(reply.body, body(1)) << label;
        if (c.pipelined) {
            EXPECT_EQ(connection.Read().body, body(2)) << label;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reply = connection.Exchange(request(0, 3));
        EXPECT_EQ(reply.body, body(3)) << label << ", after an idle wait";
    }
}

// The serving threads carry names that say what each does, as ps and a
// core dump show them.
TEST_F(HttpInProcess, ThreadsAreNamedForWhatTheyDo) {
    settings_.threads = 1;
    settings_.handlerThreads = 1;
    Start();
    ASSERT_EQ(Get("/api?api=T&version=1&method=echo&a=1").status, 200);
    for (const char* name : {"loop", "call", "watch"}) {
        EXPECT_NE(zeftest::AwaitThreadNamed(name), 0) << name;
    }
    orvahost::LogQueue log(STDERR_FILENO);
    EXPECT_NE(zeftest::AwaitThreadNamed("log"), 0);
}

// Idle connections are closed at the stop, not left to the grace or to
// their own deadline, both made long here: a stop that waited for either
// would take all of it.
TEST_F(HttpInProcess, StopsPromptlyWithIdleConnectionsOpen) {
    settings_.stopGrace = std::chrono::seconds(20);
    settings_.headTimeout = settings_.stopGrace;
    Start();
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<Connection>(Port()));
    }
    EXPECT_EQ(Get("/api?api=T&version=1&method=echo").status, 200);
    const Clock::time_point stopped = Clock::now();
    server_->Stop();
    serving_.join();
    EXPECT_LT(Clock::now() - stopped, settings_.stopGrace / 4);
    for (auto& connection : idle) {
        EXPECT_TRUE(connection->ClosedByServer());
    }
}

// While as many calls wait as the handler threads allow at once, the loops
// still answer the page, the method list and every refusal, and a request
// that would have to wait for room is answered 503 at once.
TEST_F(HttpInProcess, AnswersOnTheLoopWhileEveryHandlerWaits) {
    settings_.handlerThreads = 2;
    settings_.handlerQueue = 0;
    Start();
    const Head ok{kTestToken, "", ""};
    Connection first(Port());
    Connection second(Port());
    HoldTwoCalls(&first, &second);

    struct Case {
        const char* label;
        const char* method;
        const char* target;
        Head head;
        int status;
    };
    const Case kCases[] = {
        {"HandlerBusy", "GET", "/api?api=T&version=1&method=echo", ok, 503},
        {"UnknownMethodToo", "GET", "/api?api=T&version=1&method=nope", ok, 503},
        {"Page", "GET", "/", {}, 200},
        {"PageFile", "GET", "/page.css", {}, 200},
        {"MethodList", "POST", "/methods", ok, 200},
        {"NoToken", "GET", "/api?api=T&version=1&method=echo", {}, 401},
        {"BadField", "GET", "/api?api=T&version=1&method=echo&x=%zz", ok, 400},
        {"NoSuchPath", "GET", "/elsewhere", ok, 404},
        {"NotServed", "PUT", "/api", ok, 405},
    };
    for (const Case& c : kCases) {
        Connection connection(Port());
        const Reply reply = connection.Exchange(RequestBytes(c.method, c.target, Port(), c.head));
        EXPECT_EQ(reply.status, c.status) << c.label;
        if (c.status == 503) {
            EXPECT_EQ(reply.retryAfter, "1") << c.label;
            EXPECT_EQ(reply.body, ErrorEnvelope(100)) << c.label;
            // The request was read whole: the connection carries the next.
            EXPECT_TRUE(reply.keepAlive) << c.label;
        }
    }
    // Neither waiting request was answered meanwhile; both are once the
    // gate opens, and the handlers take requests again.
    EXPECT_FALSE(first.EndedOrSentSomething());
    ReleaseHeldCalls(&first, &second);
    EXPECT_EQ(Get("/api?api=T&version=1&method=echo&a=1").body,
              R"({"success":true,"data":{"a":1}})");
    const std::vector<std::string> log = StoppedLog();
    EXPECT_EQ(CountContaining(log, " GET T v1 echo status=503 code=100 "), 1u);
    EXPECT_EQ(CountContaining(log, "every handler thread is busy"), 2u);
}

// A loop makes calls on its own thread, and a call that blocks has the loop
// go on on another: on a server with a single loop, the page and other calls
// are answered while two calls wait, a call beyond the handler threads waits
// in the queue for one, and one beyond the queue is refused at once.
TEST_F(HttpInProcess, ABlockingCallHoldsUpOnlyItsOwnRequest) {
    settings_.threads = 1;
    settings_.handlerThreads = 2;
    settings_.handlerQueue = 1;
    Start();
    const Head ok{kTestToken, "", ""};
    Connection first(Port());
    Connection second(Port());
    HoldTwoCalls(&first, &second);
    Connection queued(Port());
    ASSERT_TRUE(
        queued.Send(RequestBytes("GET", "/api?api=T&version=1&method=echo&q=1", Port(), ok)));

    struct Case {
        const char* label;
        const char* target;
        Head head;
        int status;
    };
    const Case kCases[] = {
        {"Page", "/", {}, 200},
        {"MethodListing", "/api?api=T&version=1&method=nope", ok, 503},
        {"QueueFull", "/api?api=T&version=1&method=echo", ok, 503},
    };
    for (const Case& c : kCases) {
        Connection connection(Port());
        EXPECT_EQ(connection.Exchange(RequestBytes("GET", c.target, Port(), c.head)).status,
                  c.status)
            << c.label;
    }
    EXPECT_FALSE(first.EndedOrSentSomething());
    EXPECT_FALSE(queued.EndedOrSentSomething());
    ReleaseHeldCalls(&first, &second);
    const Reply late = queued.Read();
    EXPECT_EQ(late.status, 200);
    EXPECT_EQ(late.body, R"({"success":true,"data":{"q":1}})");
    // Each connection goes on with its next request, whichever thread
    // answered the last.
    for (Connection* connection : {&first, &second, &queued}) {
        const Reply next = connection->Exchange(
            RequestBytes("GET", "/api?api=T&version=1&method=echo&n=2", Port(), ok));
        EXPECT_EQ(next.body, R"({"success":true,"data":{"n":2}})");
    }
}

// A call that waits in the queue past its deadline is answered 503 with
// Retry-After, on a connection that goes on, and the call is never made.
TEST_F(HttpInProcess, ACallPastTheQueuesDeadlineIsRefusedAndNeverMade) {
    settings_.threads = 1;
    settings_.handlerThreads = 2;
    settings_.handlerQueue = 4;
    settings_.queueWait = std::chrono::milliseconds(300);
    Start();
    const Head ok{kTestToken, "", ""};
    Connection first(Port());
    Connection second(Port());
    HoldTwoCalls(&first, &second);
    Connection queued(Port());
    const Clock::time_point sent = Clock::now();
    // The held calls end at half the wait again: a call still waiting then
    // would be made, were the deadline any later than the wait.
    std::thread release([this] {
        std::this_thread::sleep_for(settings_.queueWait * 3 / 2);
        TheGate().Open();
    });
    const Reply refused =
        queued.Exchange(RequestBytes("GET", "/api?api=T&version=1&method=count", Port(), ok));
    release.join();
    EXPECT_GE(Clock::now() - sent, settings_.queueWait);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.retryAfter, "1");
    EXPECT_EQ(refused.body, ErrorEnvelope(100));
    EXPECT_TRUE(refused.keepAlive);
    ReleaseHeldCalls(&first, &second);
    // The first call the counter ever saw is this one.
    EXPECT_EQ(
        queued.Exchange(RequestBytes("GET", "/api?api=T&version=1&method=count", Port(), ok)).body,
        R"({"success":true,"data":1})");
    const std::vector<std::string> log = StoppedLog();
    EXPECT_EQ(CountContaining(log, "T v1 count status=503 code=100"), 1u);
    EXPECT_EQ(CountContaining(log, "waited for a handler thread longer than 300 ms"), 1u);
}

// A thread that cannot be started keeps the server from starting, with the
// reason, whichever it is; nothing is left running.
TEST_F(HttpInProcess, AThreadThatCannotStartIsNamedAndNothingStarts) {
    settings_.threads = 2;
    settings_.handlerThreads = 3;
    struct Case {
        const char* label;
        long successes;  // thread starts that go through first
        const char* reason;
    };
    const Case kCases[] = {
        {"FirstHandlerThread", 0, "cannot start a handler thread: "},
        {"LastHandlerThread", 2, "cannot start a handler thread: "},
        {"Watchdog", 3, "cannot start the watchdog's thread: "},
        {"FirstLoop", 4, "cannot start a loop's thread: "},
        {"SecondLoop", 5, "cannot start a loop's thread: "},
    };
    for (const Case& c : kCases) {
        orvahost::HttpServer server(registry_, nullptr, settings_);
        std::string error;
        ASSERT_TRUE(server.Bind(kLoopback, 0, &error)) << error;
        zeftest::FailThreadStartsAfter(c.successes);
        const bool started = server.Start(&error);
        const long refused = zeftest::ThreadStartsRefused();
        zeftest::AllowThreadStarts();
        EXPECT_FALSE(started) << c.label;
        EXPECT_EQ(refused, 1) << c.label;
        EXPECT_EQ(error.rfind(c.reason, 0), 0u) << c.label << ": " << error;
        EXPECT_NE(error.find("Resource temporarily unavailable"), std::string::npos) << c.label;
        EXPECT_FALSE(server.Serve()) << c.label;
    }
    // With threads to be had, the same settings serve.
    Start();
    EXPECT_EQ(Get("/api?api=T&version=1&method=echo&a=1").status, 200);
}

// A loop held up by a call, when no thread can be had to go on with it,
// waits for the call: the watchdog tries again now and then and says so
// once a second with a count, and the call is answered when it ends.
TEST_F(HttpInProcess, AHandOnWithoutAThreadIsLoggedOnceASecond) {
    settings_.threads = 1;
    Start();
    ASSERT_EQ(Get("/api?api=T&version=1&method=echo&a=1").status, 200);
    zeftest::FailThreadStartsAfter(0);
    Connection waiting(Port());
    ASSERT_TRUE(waiting.Send(
        RequestBytes("GET", "/api?api=T&version=1&method=wait", Port(), Head{kTestToken, "", ""})));
    ASSERT_TRUE(TheGate().AwaitWaiting(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    TheGate().Open();
    const Reply reply = waiting.Read();
    const long refused = zeftest::ThreadStartsRefused();
    zeftest::AllowThreadStarts();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"success":true,"data":"passed"})");
    EXPECT_GE(refused, 2);
    const std::vector<std::string> log = StoppedLog();
    EXPECT_EQ(CountContaining(log, "cannot start a thread for a loop held up by a call: "), 1u);
    EXPECT_EQ(CountContaining(log, "(1 since the last such line)"), 1u);
}

// Memory running out on the watchdog while it tries to hand a held-up loop
// on, for the thread or for the line that says it could not, costs that
// try only: the call is answered when it ends and the host goes on.
TEST_F(HttpInProcess, MemoryRunningOutInTheWatchdogCostsOnlyTheHandOn) {
    settings_.threads = 1;
    Start();
    ASSERT_EQ(Get("/api?api=T&version=1&method=echo&a=1").status, 200);
    const long watchdog = zeftest::AwaitThreadNamed("watch");
    ASSERT_NE(watchdog, 0);
    zeftest::FailThreadStartsAfter(0);
    Connection waiting(Port());
    ASSERT_TRUE(waiting.Send(
        RequestBytes("GET", "/api?api=T&version=1&method=wait", Port(), Head{kTestToken, "", ""})));
    ASSERT_TRUE(TheGate().AwaitWaiting(1));
    constexpr long kSwept = 16;
    long reached = 0;
    for (long n = 1; n <= kSwept; ++n) {
        zeftest::ArmAllocationFailureOn(watchdog, n);
        // The watchdog tries again every 100 ms.
        const auto deadline = Clock::now() + std::chrono::milliseconds(400);
        while (zeftest::AllocationsSinceArm() < n && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reached += zeftest::DisarmAllocationFailure() ? 1 : 0;
    }
    TheGate().Open();
    const Reply reply = waiting.Read();
    zeftest::AllowThreadStarts();
    EXPECT_EQ(reply.status, 200);
    EXPECT_GT(reached, kSwept / 2);
    EXPECT_EQ(Get("/api?api=T&version=1&method=echo&a=1").status, 200);
    const std::vector<std::string> log = StoppedLog();
    // Said at once, or, where a try that ran out of memory had the second's
    // line, in the count written for the rest.
    EXPECT_GE(CountContaining(log, "cannot start a thread for a loop held up by a call: ") +
                  CountContaining(log, "- more threads for loops held up by a call could not"),
              1u)
        << ::testing::PrintToString(log);
}

// Whichever allocation fails on a loop while it answers a call made there,
// that request alone pays: it is answered 503 with Retry-After, or, once
// its reply is under way, its connection is closed; the loop goes on.
TEST_F(HttpInProcess, AnAllocationThatFailsOnALoopCostsOnlyItsRequest) {
    settings_.threads = 1;
    Start();
    const Head ok{kTestToken, "", ""};
    int refused = 0;
    constexpr int kAllocationsSwept = 60;
    for (int n = 1; n <= kAllocationsSwept; ++n) {
        const std::string label = "allocation " + std::to_string(n);
        Connection connection(Port());
        const Reply reply = connection.Exchange(RequestBytes(
            "GET", "/api?api=T&version=1&method=failalloc&n=" + std::to_string(n), Port(), ok));
        const bool reached = zeftest::DisarmAllocationFailure();
        refused += OnlyItsRequestPaid(reply, reached, label) ? 1 : 0;
    }
    EXPECT_GT(refused, 0);
    const std::vector<std::string> log = StoppedLog();
    EXPECT_GE(CountContaining(log, "out of memory"), 1u);
}

// The same on a handler thread, up to the answer's way back to the loop:
// the request alone pays, and the host goes on.
TEST_F(HttpInProcess, AnAllocationThatFailsOnAHandlerThreadCostsOnlyItsRequest) {
    settings_.threads = 2;
    settings_.handlerThreads = 1;
    Start();
    const Head ok{kTestToken, "", ""};
    const std::string wait = RequestBytes("GET", "/api?api=T&version=1&method=wait", Port(), ok);
    // Long enough, nearly always, for the second call to be queued before
    // the first lets go of the handler room; the count below shows it was.
#if defined(ZEF_EMULATED) || defined(ZEF_SANITIZED)
    constexpr auto kQueueing = std::chrono::milliseconds(200);
#else
    constexpr auto kQueueing = std::chrono::milliseconds(50);
#endif
    int onHandlerThread = 0;
    int refused = 0;
    constexpr int kAllocationsSwept = 60;
    for (int n = 1; n <= kAllocationsSwept; ++n) {
        const std::string label = "allocation " + std::to_string(n);
        TheGate().Shut();
        Connection holding(Port());
        Connection failing(Port());
        ASSERT_EQ(
            failing.Exchange(RequestBytes("GET", "/api?api=T&version=1&method=where", Port(), ok))
                .status,
            200)
            << label;
        const std::thread::id itsLoop = gCalledOn.load();
        // The one handler room is held: the next call waits in the queue,
        // and a handler thread makes it once the room is free.
        ASSERT_TRUE(holding.Send(wait));
        ASSERT_TRUE(TheGate().AwaitWaiting(1));
        ASSERT_TRUE(failing.Send(RequestBytes(
            "GET", "/api?api=T&version=1&method=failalloc&n=" + std::to_string(n), Port(), ok)));
        std::this_thread::sleep_for(kQueueing);
        TheGate().Open();
        EXPECT_EQ(holding.Read().status, 200) << label;
        const Reply reply = failing.Read();
        const bool reached = zeftest::DisarmAllocationFailure();
        onHandlerThread += gCalledOn.load() != itsLoop ? 1 : 0;
        refused += OnlyItsRequestPaid(reply, reached, label) ? 1 : 0;
    }
    EXPECT_GT(onHandlerThread, kAllocationsSwept / 2);
    EXPECT_GT(refused, 0);
}

// A reply far larger than what the socket takes at once reaches a client
// that reads it slowly through a small receive buffer whole and in order:
// the part the first write did not take is sent from where it stopped.
TEST_F(HttpInProcess, ALargeReplyReachesASlowReaderWhole) {
    Start();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request =
        RequestBytes("GET", "/api?api=T&version=1&method=large", Port(), Head{kTestToken, "", ""});
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // The server's first write meets a full socket, and the rest is read
    // in small bites.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string envelope = R"({"success":true,"data":")" + LargeText() + R"("})";
    std::string got;
    char buffer[16 * 1024];
    const auto deadline = Clock::now() + kClientTimeout;
    std::size_t expected = std::string::npos;
    while (got.size() != expected && Clock::now() < deadline) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0) {
            continue;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
        const std::size_t headEnd = got.find("\r\n\r\n");
        if (expected == std::string::npos && headEnd != std::string::npos) {
            expected = headEnd + 4 + envelope.size();
        }
    }
    close(fd);
    const std::size_t headEnd = got.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, headEnd);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(envelope.size()) + "\r\n"),
              std::string::npos);
    const std::string body = got.substr(headEnd + 4);
    ASSERT_EQ(body.size(), envelope.size());
    EXPECT_TRUE(body == envelope)
        << "the body differs from byte "
        << std::mismatch(body.begin(), body.end(), envelope.begin()).first - body.begin();
}

// A connection whose session cannot be made (memory ran out on its loop)
// gives its place under the cap back: after a sweep that fails each
// allocation in turn, from an answered call through the next connection's
// opening, far more often than the cap, the operator still gets the whole
// cap.
TEST_F(HttpInProcess, AConnectionThatCannotBeOpenedGivesItsPlaceBack) {
    settings_.threads = 1;
    settings_.maxConnections = 2;
    // A log that never grows on the way: the same n fails the same
    // allocation in every run.
    log_.reserve(4096);
    Start();
    const Head ok{kTestToken, "", ""};
    const std::string echo =
        RequestBytes("GET", "/api?api=T&version=1&method=echo&a=1", Port(), ok);
    constexpr int kAllocationsSwept = 150;
    int reached = 0;
    for (int n = 1; n <= kAllocationsSwept; ++n) {
        Connection calling(Port());
        calling.Exchange(RequestBytes(
            "GET", "/api?api=T&version=1&method=failalloc&n=" + std::to_string(n), Port(), ok));
        // Opened on the loop that armed the failure, after the reply.
        Connection next(Port());
        next.Exchange(echo);
        reached += zeftest::DisarmAllocationFailure() ? 1 : 0;
    }
    EXPECT_GT(reached, 2 * static_cast<int>(settings_.maxConnections));
    // The sweep's connections are closed; the server notices on its own
    // time. Until it has, one of them could be displaced for a newcomer
    // and hide a place that was never given back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bool whole = false;
    for (int attempt = 0; attempt < 50 && !whole; ++attempt) {
        // The first has presented the token before the second comes, so
        // that the second cannot take its place.
        Connection first(Port());
        if (first.Exchange(echo).status != 200) {
            continue;
        }
        Connection second(Port());
        whole = second.Exchange(echo).status == 200;
        if (!whole) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_TRUE(whole) << "the cap's places were not all given back";
    const std::vector<std::string> log = StoppedLog();
    EXPECT_GE(CountContaining(log, "out of memory"), 1u);
}

// The count a rated line stands for is written by the loop's timer within
// a second of the last event, whether or not another comes: the counts of
// a burst's lines add up to the burst before anything else happens.
TEST_F(HttpInProcess, ABurstOfRefusalsIsCountedWhole) {
    settings_.maxConnections = 1;
    Start();
    Connection operatorConnection(Port());
    ASSERT_EQ(operatorConnection
                  .Exchange(RequestBytes("GET", "/api?api=T&version=1&method=echo", Port(),
                                         Head{kTestToken, "", ""}))
                  .status,
              200);
    constexpr std::size_t kRefused = 50;
    for (std::size_t i = 0; i < kRefused; ++i) {
        Connection refused(Port());
        ASSERT_TRUE(refused.ClosedByServer()) << i;
    }
    const std::regex counted(R"(connections? refused.* \(([0-9]+) since the last such line\)$)");
    auto countedSoFar = [&] {
        const std::lock_guard<std::mutex> lock(logMutex_);
        std::size_t sum = 0;
        for (const std::string& line : log_) {
            std::smatch match;
            if (std::regex_search(line, match, counted)) {
                sum += std::stoul(match.str(1));
            }
        }
        return sum;
    };
    // Within a second of the last refusal, with a margin for a loaded
    // machine; the server still runs, so nothing at the stop adds to it.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (countedSoFar() < kRefused && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(countedSoFar(), kRefused);
    EXPECT_EQ(operatorConnection
                  .Exchange(RequestBytes("GET", "/api?api=T&version=1&method=echo", Port(),
                                         Head{kTestToken, "", ""}))
                  .status,
              200);
}

// A stop waits for a running handler only as long as its grace: then the
// server returns all the same, closes the connection, and names the call.
TEST_F(HttpInProcess, StopLeavesAHandlerBehindAfterItsGrace) {
    settings_.stopGrace = std::chrono::milliseconds(200);
    Start();
    Connection waiting(Port());
    ASSERT_TRUE(waiting.Send(
        RequestBytes("GET", "/api?api=T&version=1&method=wait", Port(), Head{kTestToken, "", ""})));
    ASSERT_TRUE(TheGate().AwaitWaiting(1));
    server_->Stop();
    std::future<void> served = std::async(std::launch::async, [this] { serving_.join(); });
    // A bound on the wait, so that a server that waits for the handler
    // fails the test instead of hanging it; the gate is still shut.
    ASSERT_EQ(served.wait_for(kClientTimeout), std::future_status::ready);
    EXPECT_EQ(server_->Unfinished(), std::vector<std::string>{"T v1 wait"});
    EXPECT_TRUE(waiting.ClosedByServer());
    TheGate().Open();
}

// At the cap a newcomer takes the place of the connection idle longest
// among those that never presented the token; one that did is never
// displaced by a newcomer, which has presented nothing yet.
TEST_F(HttpInProcess, AtTheCapDisplacesTheLongestIdleTokenlessConnection) {
    settings_.maxConnections = 3;
    // Each step of a scenario: a connection opening ('u': asks for a page
    // file without the token, 'a': asks with the token, 's': says nothing),
    // or 'U'/'A' again on an open one (by its index), then the newcomer.
    struct Step {
        char what;
        int index;  // for 'U' and 'A': which open connection asks again
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
        int displaced;  // index of the connection closed for the newcomer; -1: the newcomer
    };
    const Case kCases[] = {
        {"OldestTokenless", {{'u', 0}, {'u', 0}, {'u', 0}}, 0},
        {"IdleCountsFromTheLastReply", {{'u', 0}, {'u', 0}, {'u', 0}, {'U', 0}}, 1},
        {"TokenHoldersStay", {{'a', 0}, {'u', 0}, {'a', 0}}, 1},
        {"TokenOnceIsEnough", {{'a', 0}, {'u', 0}, {'u', 0}, {'U', 0}, {'U', 1}}, 2},
        {"SilentCountsAsTokenless", {{'a', 0}, {'s', 0}, {'a', 0}}, 1},
        {"AllHoldTheToken", {{'a', 0}, {'a', 0}, {'a', 0}}, -1},
    };
    const Head ok{kTestToken, "", ""};
    for (const Case& c : kCases) {
        Restart();
        const std::string authorized =
            RequestBytes("GET", "/api?api=T&version=1&method=echo", Port(), ok);
        const std::string icon = RequestBytes("GET", "/icon.svg", Port(), Head{});
        std::vector<std::unique_ptr<Connection>> open;
        for (const Step& step : c.steps) {
            if (step.what == 'u' || step.what == 'a' || step.what == 's') {
                open.push_back(std::make_unique<Connection>(Port()));
            }
            Connection& connection = step.what == 'U' || step.what == 'A'
                                         ? *open[static_cast<std::size_t>(step.index)]
                                         : *open.back();
            if (step.what != 's') {
                const bool token = step.what == 'a' || step.what == 'A';
                EXPECT_EQ(connection.Exchange(token ? authorized : icon).status, 200) << c.label;
            }
            // Idle times told apart by the clock the server reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Connection newcomer(Port());
        if (c.displaced < 0) {
            EXPECT_TRUE(newcomer.ClosedByServer()) << c.label;
        } else {
            EXPECT_EQ(newcomer.Exchange(authorized).status, 200) << c.label;
            EXPECT_TRUE(open[static_cast<std::size_t>(c.displaced)]->ClosedByServer()) << c.label;
        }
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (static_cast<int>(i) == c.displaced) {
                continue;
            }
            EXPECT_FALSE(open[i]->EndedOrSentSomething()) << c.label << " connection " << i;
            EXPECT_EQ(open[i]->Exchange(icon).status, 200) << c.label << " connection " << i;
        }
        const std::vector<std::string> log = StoppedLog();
        EXPECT_EQ(CountContaining(log, c.displaced < 0 ? "connection refused: 3 connections open"
                                                       : "took the place of the connection"),
                  1u)
            << c.label;
    }
}

// Out of descriptors, a connection that arrives is accepted with the spare
// descriptor and closed at once: it neither waits in the backlog nor makes
// the listener report it again and again.
TEST_F(HttpInProcess, OutOfDescriptorsClosesANewConnectionAtOnce) {
    settings_.maxConnections = 100000;
    Start();
    EXPECT_EQ(Get("/api?api=T&version=1&method=echo").status, 200);
    // Sockets made before the limit is lowered: connecting one takes no
    // descriptor on this side, accepting it one on the server's.
    constexpr int kSockets = 5;
    std::vector<int> sockets;
    for (int i = 0; i < kSockets; ++i) {
        sockets.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(sockets.back(), 0);
    }
    int highest = 0;
    for (int fd = 0; fd < 65536; ++fd) {
        highest = fcntl(fd, F_GETFD) != -1 ? fd : highest;
    }
    // Every number below the limit taken: the lowest free one is what the
    // server's accept would get.
    std::vector<int> fillers;
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            break;
        }
        fillers.push_back(fd);
        if (fd > highest) {
            break;  // past the limit to be: no hole left below it
        }
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(highest + 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int closed = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    for (const int fd : sockets) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            continue;
        }
        pollfd ready = {fd, POLLIN, 0};
        char byte = 0;
        const int timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kClientTimeout).count());
        closed += poll(&ready, 1, timeout) == 1 && read(fd, &byte, 1) <= 0 ? 1 : 0;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (const int fd : sockets) {
        close(fd);
    }
    for (const int fd : fillers) {
        close(fd);
    }
    EXPECT_EQ(closed, kSockets);
    // With descriptors again, connections are served again.
    EXPECT_EQ(Get("/api?api=T&version=1&method=echo").status, 200);
    const std::vector<std::string> log = StoppedLog();
    EXPECT_GE(CountContaining(log, "accept failed: Too many open files"), 1u);
    EXPECT_EQ(CountContaining(log, "accept failed"), CountContaining(log, "closed at once"));
}

// ---- field values, the rule both faces share ---------------------------------

// Numbers and fields are read to their own end, not to a NUL: "1<NUL>xyz"
// is not 1, and a field holding a NUL is refused on both faces.
TEST(FieldText, IsTakenWholeOrRefused) {
    const std::string one("1\0xyz", 5);
    std::int64_t value = -42;
    EXPECT_FALSE(orvahost::ParseBounded(one, 0, 10, &value));
    EXPECT_EQ(value, -42);
    int version = -1;
    EXPECT_FALSE(orvahost::ParseVersion(one, &version));
    EXPECT_EQ(orvahost::FieldValue(std::string("true\0x", 6)),
              Json::Value(std::string("true\0x", 6)));
    struct Case {
        std::string name;
        std::string value;
        bool ok;
    };
    const Case kCases[] = {
        {"enable", "true", true},
        {"enable", "", true},
        {"enable", std::string("true\0this is not JSON", 21), false},
        {std::string("en\0able", 7), "true", false},
        {"version", std::string("1\0", 2), false},
        {"x", std::string(1, '\0'), false},
        {"x", "\x01\x7f\xff", true},
    };
    for (const Case& c : kCases) {
        std::string problem;
        EXPECT_EQ(orvahost::CheckFieldText(c.name, c.value, &problem), c.ok) << c.value.size();
        EXPECT_EQ(problem.empty(), c.ok);
    }
}

std::string Repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// The grammar of RFC 8259, and where a text stops following it.
TEST(JsonGrammar, TakesExactlyOneJsonText) {
    using orvahost::JsonGrammar;
    const std::string deepest =
        std::string(orvahost::kMaxJsonDepth, '[') + std::string(orvahost::kMaxJsonDepth, ']');
    const std::string deepObjects = Repeated("{\"a\":", orvahost::kMaxJsonDepth) + "1" +
                                    std::string(orvahost::kMaxJsonDepth, '}');
    struct Case {
        std::string text;
        JsonGrammar::Verdict verdict;
        std::size_t at;  // where the scan stopped: the end of a valid text
    };
    const Case kCases[] = {
        {"0", JsonGrammar::kValid, 1},
        {"-0", JsonGrammar::kValid, 2},
        {"-0.5", JsonGrammar::kValid, 4},
        {"1E2", JsonGrammar::kValid, 3},
        {"12.50e-07", JsonGrammar::kValid, 9},
        {"1e+2", JsonGrammar::kValid, 4},
        {" \t\r\n[ 1 , { \"a\" : [ ] } , \"\" ]\n", JsonGrammar::kValid, 31},
        {"true", JsonGrammar::kValid, 4},
        {"false", JsonGrammar::kValid, 5},
        {"null", JsonGrammar::kValid, 4},
        {"{}", JsonGrammar::kValid, 2},
        {"{\"a\":{\"b\":[null,false]},\"c\":1}", JsonGrammar::kValid, 30},
        {R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")", JsonGrammar::kValid, 36},
        {"\"caf\xc3\xa9 \xff\"", JsonGrammar::kValid, 9},
        {deepest, JsonGrammar::kValid, deepest.size()},
        {deepObjects, JsonGrammar::kValid, deepObjects.size()},
        // Numbers: no leading zero, '+', bare '.', or bare exponent.
        {"007", JsonGrammar::kInvalid, 1},
        {"01", JsonGrammar::kInvalid, 1},
        {"-01", JsonGrammar::kInvalid, 2},
        {"1.", JsonGrammar::kInvalid, 2},
        {"1.e3", JsonGrammar::kInvalid, 2},
        {".5", JsonGrammar::kInvalid, 0},
        {"+1", JsonGrammar::kInvalid, 0},
        {"-", JsonGrammar::kInvalid, 1},
        {"-a", JsonGrammar::kInvalid, 1},
        {"1e", JsonGrammar::kInvalid, 2},
        {"1e+", JsonGrammar::kInvalid, 3},
        {"0x10", JsonGrammar::kInvalid, 1},
        {"NaN", JsonGrammar::kInvalid, 0},
        {"-Infinity", JsonGrammar::kInvalid, 1},
        // Literals and structure.
        {"tru", JsonGrammar::kInvalid, 0},
        {"True", JsonGrammar::kInvalid, 0},
        {"nulls", JsonGrammar::kInvalid, 4},
        {"", JsonGrammar::kInvalid, 0},
        {" ", JsonGrammar::kInvalid, 1},
        {"1 2", JsonGrammar::kInvalid, 2},
        {"[1,]", JsonGrammar::kInvalid, 3},
        {"[1 2]", JsonGrammar::kInvalid, 3},
        {"[,1]", JsonGrammar::kInvalid, 1},
        {"[", JsonGrammar::kInvalid, 1},
        {"]", JsonGrammar::kInvalid, 0},
        {"[1}", JsonGrammar::kInvalid, 2},
        {"{\"a\":1,}", JsonGrammar::kInvalid, 7},
        {"{a:1}", JsonGrammar::kInvalid, 1},
        {"{\"a\" 1}", JsonGrammar::kInvalid, 5},
        {"{\"a\":}", JsonGrammar::kInvalid, 5},
        {"{\"a\"}", JsonGrammar::kInvalid, 4},
        {"{1:2}", JsonGrammar::kInvalid, 1},
        {"'a'", JsonGrammar::kInvalid, 0},
        {"/*c*/1", JsonGrammar::kInvalid, 0},
        {"[1]//", JsonGrammar::kInvalid, 3},
        // Strings: no raw control character, only the grammar's escapes,
        // surrogates in pairs.
        {"\"open", JsonGrammar::kInvalid, 5},
        {"\"a\tb\"", JsonGrammar::kInvalid, 2},
        {std::string("\"a\0b\"", 5), JsonGrammar::kInvalid, 2},
        {std::string("1\0", 2), JsonGrammar::kInvalid, 1},
        {"\"\\x\"", JsonGrammar::kInvalid, 2},
        {"\"\\u12\"", JsonGrammar::kInvalid, 3},
        {"\"\\u12g4\"", JsonGrammar::kInvalid, 3},
        {"\"\\ud800\"", JsonGrammar::kInvalid, 7},
        {"\"\\udc00\"", JsonGrammar::kInvalid, 7},
        {"\"\\ud800\\u0041\"", JsonGrammar::kInvalid, 13},
        {"\"\\", JsonGrammar::kInvalid, 2},
        // Depth: one more than the limit is the depth's fault alone.
        {"[" + deepest + "]", JsonGrammar::kTooDeep, orvahost::kMaxJsonDepth},
        {std::string(5000, '{'), JsonGrammar::kInvalid, 1},
        {std::string(5000, '['), JsonGrammar::kTooDeep, orvahost::kMaxJsonDepth},
    };
    for (const Case& c : kCases) {
        const JsonGrammar found = orvahost::CheckJsonGrammar(c.text);
        EXPECT_EQ(found.verdict, c.verdict) << c.text.substr(0, 40);
        EXPECT_EQ(found.at, c.at) << c.text.substr(0, 40);
    }
}

// A version is a whole number a handler's int holds; one past it is no
// version, not the number it wraps to.
TEST(ParseVersion, TakesWholeNumbersAnIntHolds) {
    struct Case {
        const char* text;
        bool ok;
        int version;
    };
    const Case kCases[] = {
        {"0", true, 0},
        {"1", true, 1},
        {"2147483647", true, 2147483647},
        {"2147483648", false, -1},
        {"4294967297", false, -1},
        {"4294967296", false, -1},
        {"-1", false, -1},
        {"", false, -1},
        {"1.0", false, -1},
        {"+1", false, -1},
    };
    for (const Case& c : kCases) {
        int version = -1;
        EXPECT_EQ(orvahost::ParseVersion(c.text, &version), c.ok) << c.text;
        EXPECT_EQ(version, c.version) << c.text;
    }
}

TEST(FieldValue, IsTheJsonValueOrTheText) {
    const std::string deepest =
        std::string(orvahost::kMaxJsonDepth, '[') + std::string(orvahost::kMaxJsonDepth, ']');
    struct Case {
        std::string text;
        bool json;  // the value is the parsed text, not the text as a string
    };
    const Case kCases[] = {
        {"true", true},
        {"-1.5e3", true},
        {"\"5\"", true},
        {"{\"a\":[1,{\"b\":null}]}", true},
        {deepest, true},
        {"[" + deepest + "]", false},
        // Brackets inside strings do not nest.
        {"[\"" + std::string(1000, '[') + "\"]", true},
        {"{\"k\":\"\\\"[\"}", true},
        {"yes", false},
        {"", false},
        {"[1,", false},
        // Numbers as RFC 8259 writes them, not as a lenient reader takes them.
        {"0", true},
        {"-0", true},
        {"-0.5", true},
        {"1E2", true},
        {"007", false},
        {"01", false},
        {"-01", false},
        {"1.", false},
        {"+1", false},
        {"-", false},
        {"\"a\tb\"", false},
        // Values made without the reader are the reader's to the type: the
        // comparison with ParseJson's value below holds them to it.
        {"9223372036854775807", true},
        {"-9223372036854775808", true},
        {"9223372036854775808", true},
        {"18446744073709551615", true},
        {"18446744073709551616", true},
        {"-9223372036854775809", true},
        {"0.1", true},
        {"-0.0", true},
        {"1.7976931348623157e308", true},
        {"2.2250738585072014E-308", true},
        {"4.9e-324", true},
        {"1e-400", true},
        {"123456789012345678901234567890", true},
        {"\"plain\"", true},
        {"\"\"", true},
        {"\"a\\nb\"", true},
        {"null", true},
        {" 1 ", true},
        // A number past a double's range passes the grammar; the reader
        // refuses it, and the text stays as typed.
        {"1e400", false},
        // A quote escaped in a string hides no bracket from the depth count:
        // the 2,000 arrays after it are counted (and refused), not handed
        // to a reader that would throw on them.
        {"[\"\\\"\"," + std::string(2000, '[') + std::string(2000, ']') + "]", false},
        {"\"\\\"" + std::string(2000, '[') + "\"", true},
        // Closed containers count no more.
        {"[" + Repeated("[],", 300) + "[]]", true},
        {"{\"a\":1,\"a\":2}", false},
        {"1 2", false},
        {std::string(5000, '{'), false},
        // The reader would stop at a NUL and take what came before it.
        {std::string("true\0this is not JSON", 21), false},
        {std::string("\"a\0b\"", 5), false},
        {std::string("1\0", 2), false},
    };
    for (const Case& c : kCases) {
        Json::Value value;
        ASSERT_NO_THROW(value = orvahost::FieldValue(c.text)) << c.text.substr(0, 40);
        Json::Value parsed;
        std::string error;
        EXPECT_EQ(orvahost::ParseJson(c.text, &parsed, &error), c.json) << c.text.substr(0, 40);
        EXPECT_EQ(error.empty(), c.json) << c.text.substr(0, 40);
        if (c.json) {
            EXPECT_EQ(value.type(), parsed.type()) << c.text.substr(0, 40);
            EXPECT_EQ(value, parsed) << c.text.substr(0, 40);
        } else {
            EXPECT_EQ(value, Json::Value(c.text)) << c.text.substr(0, 40);
        }
    }
}

TEST(DecodeForm, SplitsAndDecodesInOrder) {
    struct Case {
        const char* text;
        bool ok;
        orvahost::Fields fields;
    };
    const Case kCases[] = {
        {"a=1&b=two+words&c=%5B%22x%22%5D",
         true,
         {{"a", "1"}, {"b", "two words"}, {"c", "[\"x\"]"}}},
        {"a&&b=&=v", true, {{"a", ""}, {"b", ""}, {"", "v"}}},
        {"k=a=b", true, {{"k", "a=b"}}},
        {"%41%62=%2b", true, {{"Ab", "+"}}},
        {"n=ab+%41cd++e&m=+&p=%25", true, {{"n", "ab Acd  e"}, {"m", " "}, {"p", "%"}}},
        {"a=b%", false, {}},
        {"a=%41%&b=1", false, {}},
        {"", true, {}},
        {"a=%4", false, {}},
        {"a=%g0", false, {}},
        {"%=1", false, {}},
    };
    for (const Case& c : kCases) {
        orvahost::Fields fields;
        std::string error;
        EXPECT_EQ(orvahost::DecodeForm(c.text, &fields, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(fields, c.fields) << c.text;
        }
    }
}

TEST(ParseBounded, TakesWholeNumbersInRangeOnly) {
    struct Case {
        const char* text;
        std::int64_t min;
        std::int64_t max;
        bool ok;
        std::int64_t value;
    };
    const Case kCases[] = {
        {"0", 0, 10, true, 0},
        {"10", 0, 10, true, 10},
        {"11", 0, 10, false, 0},
        {"-1", 0, 10, false, 0},
        {"-1", -5, 10, true, -1},
        {"", 0, 10, false, 0},
        {" 1", 0, 10, false, 0},
        {"+1", 0, 10, false, 0},
        {"1 ", 0, 10, false, 0},
        {"1x", 0, 10, false, 0},
        {"0x1", 0, 10, false, 0},
        {"-", -5, 10, false, 0},
        {"99999999999999999999", 0, INT64_MAX, false, 0},
        {"9223372036854775807", 0, INT64_MAX, true, INT64_MAX},
        {"-9223372036854775808", INT64_MIN, 0, true, INT64_MIN},
    };
    for (const Case& c : kCases) {
        std::int64_t value = -42;
        EXPECT_EQ(orvahost::ParseBounded(c.text, c.min, c.max, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace
