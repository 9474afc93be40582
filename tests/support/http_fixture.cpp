/*
 * Gives the HTTP tests a client that speaks raw bytes, helpers for running the host program, and a
 * fixture that runs the server class on a thread of the test process. A test builds a request with
 * RequestBytes and sends it over a Connection, whose steps each start one asynchronous operation
 * and run the io_context until it is done. In the fixture, SetUp binds a table of small handlers,
 * Start binds the port and begins serving, and TearDown opens the gate, stops the server and joins
 * its thread. Handlers and tests meet in process-wide state: the gate, the recorded thread and the
 * call counter.
 */
#include "tests/support/http_fixture.h"

#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tests/support/alloc_fail.h"

namespace zeftest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The exact body to compare with: 607 gives {"success":false,"error":{"code":607}}.
std::string ErrorEnvelope(int code) {
    return R"({"success":false,"error":{"code":)" + std::to_string(code) + "}}";
}

// This holds for the whole test process; HostProcess sets SIGPIPE back to its default in the
// programs it starts.
void IgnoreSigpipe() {
    signal(SIGPIPE, SIG_IGN);
}

// ---- a raw HTTP client --------------------------------------------------------

Connection::Connection(int port) : stream_(io_) {
    stream_.expires_after(kClientTimeout);
    beast::error_code ec;
    stream_.socket().connect(tcp::endpoint(asio::ip::make_address(kLoopback), port), ec);
    // A refused connection does not throw; the test sees it through Connected().
    connected_ = !ec;
}

// Asynchronous although the caller waits, because the stream's expiry applies only to asynchronous
// operations. The handler writes to a local by reference, which holds because Run returns only
// after the handler has run.
bool Connection::Send(const std::string& bytes) {
    beast::error_code result = asio::error::timed_out;
    stream_.expires_after(kClientTimeout);
    asio::async_write(stream_, asio::buffer(bytes),
                      [&](beast::error_code ec, std::size_t) { result = ec; });
    Run();
    return !result;
}

// Bytes that arrive beyond this reply stay in buffer_ for the next Read. A failure, a timeout or a
// body over 1 MiB leaves the status at -1, so the "large" reply of 6 MiB cannot be read this way.
// A header the server did not send comes out as "".
Reply Connection::Read() {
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

Reply Connection::Exchange(const std::string& bytes) {
    if (!Send(bytes)) {
        return Reply();
    }
    return Read();
}

// Reads from the socket directly, past anything already held in buffer_. If a byte arrives instead
// of the end, it is consumed and the answer is false, so this belongs after the last reply has
// been read.
bool Connection::ClosedByServer() {
    char byte = 0;
    beast::error_code result = asio::error::timed_out;
    stream_.expires_after(kClientTimeout);
    stream_.async_read_some(asio::buffer(&byte, 1),
                            [&](beast::error_code ec, std::size_t) { result = ec; });
    Run();
    return result == asio::error::eof || result == asio::error::connection_reset;
}

bool Connection::EndedOrSentSomething() {
    pollfd ready = {stream_.socket().native_handle(), POLLIN, 0};
    // The zero timeout makes poll return at once. A closed connection counts as readable just as
    // data does, hence one answer for both.
    return poll(&ready, 1, 0) != 0;
}

void Connection::Run() {
    // An io_context that has run out of work is stopped, and run() would return at once without
    // this restart; from the second step on, nothing would be sent or read.
    io_.restart();
    io_.run();
}

std::string RequestBytes(const std::string& method, const std::string& target, int port,
                         const Head& head, const std::string& body) {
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

std::vector<std::string> OnRoot(const TempRoot& root, const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {"--root", root.Path()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
}

// May wait for the program to start, since the token is read from its first line; it is empty when
// that line has none.
Head Authorized(HostProcess& host) {
    return Head{host.Token(), "", ""};
}

// The group in the middle is optional, as is the problem at the end: both "GET T v1 echo
// status=200 code=0 85us" and "GET /x status=404 code=0 85us: reason" fit after the time and the
// peer.
const std::regex& RequestLine() {
    static const std::regex line(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1:\d+ [A-Z]+ \S+( v\S+ \S+)? )"
        R"(status=\d{3} code=\d+ \d+us(: .+)?$)");
    return line;
}

const std::regex& StopLine() {
    static const std::regex line(R"(^zefhost: signal [0-9]+, stopping$)");
    return line;
}

// Counts lines, not occurrences: a line that holds the fragment twice counts once.
std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& fragment) {
    std::size_t count = 0;
    for (const std::string& line : lines) {
        count += line.find(fragment) != std::string::npos ? 1 : 0;
    }
    return count;
}

// ---- the server class on handlers of our own ----------------------------------

namespace {

// The cast is unchecked, so the caller must pass an orvahost::Request.
void EchoesParams(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    response->SetSuccess(static_cast<orvahost::Request*>(request)->Params());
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

// Holds its thread until the gate opens, which is why TearDown opens the gate before it stops the
// server.
void WaitsAtTheGate(ORVA::APIRequest*, ORVA::APIResponse* response) {
    TheGate().Pass();
    response->SetSuccess(Json::Value("passed"));
}

// How many times it was called, this one included.
void CountsItsCalls(ORVA::APIRequest*, ORVA::APIResponse* response) {
    // The counter lives as long as the process and is not reset by SetUp or Restart, so a test can
    // rely on the difference between two replies but not on the first value.
    static std::atomic<int> calls{0};
    response->SetSuccess(Json::Value(++calls));
}

void RecordsItsThread(ORVA::APIRequest*, ORVA::APIResponse* response) {
    // Stored before the reply is set, so the id is in place by the time a client has read the
    // answer.
    CalledOn().store(std::this_thread::get_id());
    response->SetSuccess(Json::Value("here"));
}

// Makes allocation number N on its thread fail from here on: what the
// thread does with the answer meets it.
void FailsAnAllocationLater(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    const long n = static_cast<orvahost::Request*>(request)->Params()["n"].asInt();
    response->SetSuccess(Json::Value("armed"));
    CalledOn().store(std::this_thread::get_id());
    // Armed last, so that the allocations of reading n and setting the reply are not counted: n =
    // 1 hits the first one this thread makes after the arming.
    ArmAllocationFailure(n);
}

}  // namespace

// Each block is its index as seven hex digits and a comma, so block 255, "00000ff,", stands at
// offset 2040. The last index, 786431, is bffff and fits the width; the ninth byte of `block` is
// for the terminating null.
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

// One gate for all tests in the process, so its state carries over from one test to the next
// unless it is shut.
Gate& TheGate() {
    static Gate gate;
    return gate;
}

std::atomic<std::thread::id>& CalledOn() {
    static std::atomic<std::thread::id> thread;
    return thread;
}

void HttpInProcess::SetUp() {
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
    // The TearDown of an earlier test leaves the gate open; without this, "wait" calls would pass
    // straight through.
    TheGate().Shut();
    std::string error;
    ASSERT_TRUE(registry_.Bind(kTable, "test", &error)) << error;
    // SetUp does not start the server, which leaves a test room to change settings_ before it
    // calls Start.
    settings_.token = kTestToken;
}

void HttpInProcess::Start() {
    server_ = std::make_unique<orvahost::HttpServer>(
        registry_,
        [this](const std::string& line) {
            // The server may log from the serving thread while the test thread uses the log.
            const std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(line);
        },
        settings_);
    std::string error;
    // Port 0 lets the system choose a free port, which Port() then reports. Binding comes before
    // the thread starts, so the port is known when Start returns; if it fails, serving_ stays
    // empty and TearDown skips the stop.
    ASSERT_TRUE(server_->Bind(kLoopback, 0, &error)) << error;
    serving_ = std::thread([this] { server_->Serve(); });
}

// Can be called more than once: StoppedLog and Restart call it and the test framework calls it
// again, when serving_ is no longer joinable.
void HttpInProcess::TearDown() {
    TheGate().Open();
    if (serving_.joinable()) {
        server_->Stop();
        serving_.join();
    }
}

// The gate is shut again because TearDown opened it. The new server binds port 0 afresh, so its
// port may differ and connections have to be made anew.
void HttpInProcess::Restart() {
    TearDown();
    TheGate().Shut();
    server_.reset();
    {
        const std::lock_guard<std::mutex> lock(logMutex_);
        log_.clear();
    }
    Start();
}

// Stops the server first, so that the lines logged while it stops are included.
std::vector<std::string> HttpInProcess::StoppedLog() {
    TearDown();
    return log_;
}

Reply HttpInProcess::Get(const std::string& target) {
    Connection connection(Port());
    return connection.Exchange(RequestBytes("GET", target, Port(), Head{kTestToken, "", ""}));
}

// Status -1 stands for a connection closed without a reply. `reached` says whether the armed
// allocation was met; if it was not, nothing failed and only a 200 will do. The last request uses
// a new connection to show that the server still answers.
bool HttpInProcess::OnlyItsRequestPaid(const Reply& reply, bool reached, const std::string& label) {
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

void HttpInProcess::HoldTwoCalls(Connection* first, Connection* second) {
    const std::string wait =
        RequestBytes("GET", "/api?api=T&version=1&method=wait", Port(), Head{kTestToken, "", ""});
    ASSERT_TRUE(first->Send(wait));
    ASSERT_TRUE(second->Send(wait));
    // Once two handlers wait, both calls are known to be running and not just sent. A failed
    // assertion leaves only this function, so the calling test goes on unless it checks for that.
    ASSERT_TRUE(TheGate().AwaitWaiting(2));
}

// The calls may finish in either order, as each reply comes on its own connection. The gate stays
// open afterwards, so later "wait" calls do not stop until it is shut again.
void HttpInProcess::ReleaseHeldCalls(Connection* first, Connection* second) {
    TheGate().Open();
    for (Connection* connection : {first, second}) {
        const Reply reply = connection->Read();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"success":true,"data":"passed"})");
        EXPECT_TRUE(reply.keepAlive);
    }
}

}  // namespace zeftest
