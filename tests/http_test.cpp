// The host's serving mode: the real zefhost program on a free loopback port,
// driven over HTTP and stopped by signal, and the server class on tables of
// our own for the replies the module never makes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "host/host.h"
#include "host/http_server.h"
#include "tests/support/module_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLoopback[] = "127.0.0.1";
constexpr char kFormType[] = "application/x-www-form-urlencoded";
// Generous: sanitizer builds start and answer several times slower.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(10);
constexpr int kClientTimeoutSeconds = 10;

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

// One `zefhost --serve` process on a simulated appliance. Whatever a test
// leaves running is killed, so no test leaves a server behind.
class ServedHost {
public:
    ServedHost(const zeftest::TempRoot& root, const std::vector<std::string>& options)
        : logPath_(root.Path() + "/zefhost.log") {
        std::vector<std::string> words = {ZEF_HOST_PATH, "--root", root.Path()};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);

        int pipeEnds[2];
        if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The program gets the default signal actions and an empty mask, so
        // that what it ignores or blocks is its own doing, not inherited.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        const int spawned =
            posix_spawn(&pid_, ZEF_HOST_PATH, &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(pipeEnds[1]);
        out_ = pipeEnds[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start zefhost: " + std::string(strerror(spawned)));
        }
        ReadFirstLine();
    }

    ~ServedHost() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    ServedHost(const ServedHost&) = delete;
    ServedHost& operator=(const ServedHost&) = delete;

    const std::string& FirstLine() const { return firstLine_; }
    // The port from "listening on 127.0.0.1:PORT", or -1.
    int Port() const {
        std::smatch match;
        static const std::regex kListening(R"(^listening on 127\.0\.0\.1:([0-9]+)$)");
        if (!std::regex_match(firstLine_, match, kListening)) {
            return -1;
        }
        return std::stoi(match[1]);
    }

    // Sends the signal (none: 0) and waits a bounded time for the exit.
    // Returns the exit status, or -1 when the process had to be killed or
    // did not exit normally.
    int Stop(int signal) {
        if (pid_ <= 0) {
            return -1;
        }
        if (signal != 0) {
            kill(pid_, signal);
        }
        const auto deadline = Clock::now() + kStopTimeout;
        int status = 0;
        while (Clock::now() < deadline) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(kPollStep);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }
    bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    std::vector<std::string> LogLines() const {
        std::ifstream in(logPath_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    void ReadFirstLine() {
        const auto deadline = Clock::now() + kStartTimeout;
        std::string text;
        while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd ready = {out_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(kPollStep.count())) <= 0) {
                continue;
            }
            char buffer[256];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) {
                break;  // the program ended without a line
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        firstLine_ = text.substr(0, text.find('\n'));
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string logPath_;
    std::string firstLine_;
};

std::unique_ptr<httplib::Client> ClientFor(int port) {
    auto client = std::make_unique<httplib::Client>(kLoopback, port);
    client->set_keep_alive(true);
    // Targets in the tests are written already encoded, as a browser sends them.
    client->set_url_encode(false);
    client->set_tcp_nodelay(true);
    client->set_connection_timeout(kClientTimeoutSeconds);
    client->set_read_timeout(kClientTimeoutSeconds);
    client->set_write_timeout(kClientTimeoutSeconds);
    return client;
}

struct Answer {
    int status = -1;
    std::string body;
    std::string type;
    std::string encoding;
};

// verb is GET, POST, PUT or DELETE; a body goes with POST and PUT.
Answer Send(httplib::Client& client, const std::string& verb, const std::string& target,
            const std::string& body = "", const std::string& type = kFormType) {
    auto send = [&]() -> httplib::Result {
        if (verb == "POST") {
            return client.Post(target.c_str(), body, type.c_str());
        }
        if (verb == "PUT") {
            return client.Put(target.c_str(), body, type.c_str());
        }
        if (verb == "DELETE") {
            return client.Delete(target.c_str());
        }
        return client.Get(target.c_str());
    };
    const httplib::Result result = send();
    Answer answer;
    if (!result) {
        answer.body = "no reply: " + httplib::to_string(result.error());
        return answer;
    }
    answer.status = result->status;
    answer.body = result->body;
    answer.type = result->get_header_value("Content-Type");
    answer.encoding = result->get_header_value("Content-Encoding");
    return answer;
}

// Every line a serving host writes to stderr: its request lines, and the one
// line saying which signal stopped it.
void ExpectWellFormedLog(const std::vector<std::string>& lines) {
    static const std::regex kRequestLine(
        R"(^[A-Z]+ \S+( v\S+ \S+)? code=[0-9]+ status=[0-9]{3} ([0-9]+\.[0-9]{3}ms|-)(: .+)?$)");
    static const std::regex kStopLine(R"(^zefhost: signal [0-9]+, stopping$)");
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, kRequestLine) || std::regex_match(line, kStopLine))
            << line;
    }
}

std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& fragment) {
    std::size_t count = 0;
    for (const std::string& line : lines) {
        count += line.find(fragment) != std::string::npos ? 1 : 0;
    }
    return count;
}

class ServedHostTest : public ::testing::Test {
protected:
    void SetUp() override { IgnoreSigpipe(); }
    zeftest::TempRoot root_;
};

// ---- the program ------------------------------------------------------------

TEST_F(ServedHostTest, AnswersRequestsInOrderAndLogsEach) {
    ServedHost host(root_, {"--serve", "--port", "0"});
    const int port = host.Port();
    ASSERT_GT(port, 0) << "first line: " << host.FirstLine();
    const auto client = ClientFor(port);

    struct Step {
        const char* verb;
        std::string target;
        std::string body;
        int status;
        std::string envelope;
        const char* logged;  // what the step's log line holds
    };
    const std::string q = "/api?api=ORVA.ZEF.Server&version=1&method=";
    const std::string oversized(orvahost::kDefaultHttpBodyLimit + 1, 'a');
    const Step kSteps[] = {
        {"GET", q + "get", "", 200, kDisabled, "GET ORVA.ZEF.Server v1 get code=0 status=200 "},
        {"GET", q + "set&enable=true", "", 200, kDone, "GET ORVA.ZEF.Server v1 set code=0 "},
        {"GET", q + "get", "", 200, kEnabledIdle, "GET ORVA.ZEF.Server v1 get code=0 "},
        {"POST", "/api", "api=ORVA.ZEF.Server&version=1&method=set&enable=false", 200, kDone,
         "POST ORVA.ZEF.Server v1 set code=0 status=200 "},
        // Query and form fields together make one request.
        {"POST", "/api?api=ORVA.ZEF.Server&version=1", "method=get&additional=%5B%22status%22%5D",
         200, kDisabled, "POST ORVA.ZEF.Server v1 get code=0 "},
        // A quoted value and a plain word both arrive as strings, which the
        // boolean reader refuses; the handler's own refusal is an HTTP 200.
        {"GET", q + "set&enable=%22true%22", "", 200, ErrorEnvelope(401),
         "v1 set code=401 status=200 "},
        {"GET", q + "set&enable=yes", "", 200, ErrorEnvelope(401), "v1 set code=401 status=200 "},
        {"GET", q + "set", "", 200, ErrorEnvelope(114), "v1 set code=114 status=200 "},
        // Host refusals.
        {"GET", "/api?api=ORVA.ZEF.Server&version=1", "", 400, ErrorEnvelope(120),
         "GET ORVA.ZEF.Server v1 - code=120 status=400 "},
        {"GET", "/api?version=1&method=get", "", 400, ErrorEnvelope(120), "GET - v1 get code=120 "},
        {"GET", "/api?api=ORVA.ZEF.Server&version=x&method=get", "", 400, ErrorEnvelope(104),
         "vx get code=104 status=400 "},
        {"GET", "/api?api=ORVA.ZEF.Server&version=-1&method=get", "", 400, ErrorEnvelope(104),
         "v-1 get code=104 status=400 "},
        {"POST", q + "get", "api=ORVA.ZEF.Server", 400, ErrorEnvelope(120),
         "POST ORVA.ZEF.Server v1 get code=120 status=400 "},
        {"GET", "/api?api=ORVA.ZEF.Nope&version=1&method=get", "", 404, ErrorEnvelope(102),
         "ORVA.ZEF.Nope v1 get code=102 status=404 "},
        {"GET", "/api?api=ORVA.ZEF.Server&version=2&method=get", "", 404, ErrorEnvelope(104),
         "v2 get code=104 status=404 "},
        {"GET", q + "delete", "", 404, ErrorEnvelope(103), "v1 delete code=103 status=404 "},
        {"POST", "/api", oversized, 413, ErrorEnvelope(120), "POST /api code=120 status=413 "},
        {"POST", q + "set", R"({"enable":true})", 400, ErrorEnvelope(120),
         "POST ORVA.ZEF.Server v1 set code=120 status=400 "},
        {"GET", "/index.html", "", 404, ErrorEnvelope(102), "GET /index.html code=102 status=404 "},
        {"GET", "/api/", "", 404, ErrorEnvelope(102), "GET /api/ code=102 status=404 "},
        {"PUT", "/api", "api=ORVA.ZEF.Server&version=1&method=get", 405, ErrorEnvelope(103),
         "PUT /api code=103 status=405 "},
        {"DELETE", q + "get", "", 405, ErrorEnvelope(103), "DELETE /api code=103 status=405 "},
        // Still serving after all of it.
        {"GET", q + "get", "", 200, kDisabled, "GET ORVA.ZEF.Server v1 get code=0 "},
    };
    for (const Step& step : kSteps) {
        // The JSON body goes out as what it is, so it is not taken for form fields.
        const bool json = step.body.rfind('{', 0) == 0;
        const Answer answer =
            Send(*client, step.verb, step.target, step.body, json ? "application/json" : kFormType);
        EXPECT_EQ(answer.status, step.status) << step.verb << " " << step.target;
        EXPECT_EQ(answer.body, step.envelope) << step.verb << " " << step.target;
        EXPECT_EQ(answer.type, "application/json; charset=utf-8")
            << step.verb << " " << step.target;
        // The client offers compression; small envelopes are sent as they are.
        EXPECT_EQ(answer.encoding, "") << step.verb << " " << step.target;
    }

    EXPECT_EQ(host.Stop(SIGTERM), 0);
    const std::vector<std::string> lines = host.LogLines();
    ExpectWellFormedLog(lines);
    // One line per request, in request order, then the stop.
    ASSERT_EQ(lines.size(), std::size(kSteps) + 1);
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
        EXPECT_NE(lines[i].find(kSteps[i].logged), std::string::npos)
            << "step " << i << ": " << lines[i];
    }
    EXPECT_EQ(lines.back(), "zefhost: signal 15, stopping");
}

TEST_F(ServedHostTest, RefusesToSwitchOnAndStopsOnSigint) {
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
        ServedHost host(root, {"--serve", "--port", "0"});
        ASSERT_GT(host.Port(), 0) << c.label << ": " << host.FirstLine();
        const auto client = ClientFor(host.Port());
        const Answer set =
            Send(*client, "POST", "/api", "api=ORVA.ZEF.Server&version=1&method=set&enable=true");
        EXPECT_EQ(set.status, 200) << c.label;
        EXPECT_EQ(set.body, ErrorEnvelope(c.code)) << c.label;
        const Answer get = Send(*client, "GET", "/api?api=ORVA.ZEF.Server&version=1&method=get");
        EXPECT_EQ(get.body, kDisabled) << c.label;
        EXPECT_EQ(host.Stop(SIGINT), 0) << c.label;
        const std::vector<std::string> lines = host.LogLines();
        EXPECT_EQ(CountContaining(lines, "POST ORVA.ZEF.Server v1 set code=" +
                                             std::to_string(c.code) + " status=200 "),
                  1u)
            << c.label;
        EXPECT_EQ(CountContaining(lines, "zefhost: signal 2, stopping"), 1u) << c.label;
    }
}

// Clients on several threads at once, each on its own kept-alive connection.
TEST_F(ServedHostTest, ServesConcurrentClients) {
    ServedHost host(root_, {"--serve", "--port", "0"});
    const int port = host.Port();
    ASSERT_GT(port, 0) << "first line: " << host.FirstLine();

    constexpr int kThreads = 8;
    constexpr int kRequestsEach = 50;
    constexpr auto kBurstDeadline = std::chrono::seconds(120);
    const auto deadline = Clock::now() + kBurstDeadline;
    std::atomic<int> answered{0};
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
            const auto client = ClientFor(port);
            // A quarter of the threads switch the server on and off, a
            // quarter ask for a method that does not exist, the rest read:
            // error replies, writes and reads interleave on the server.
            const Role role = kRoles[t % std::size(kRoles)];
            for (int i = 0; i < kRequestsEach && Clock::now() < deadline; ++i) {
                const std::string target =
                    std::string("/api?api=ORVA.ZEF.Server&version=1&method=") + role.method +
                    (role.switches ? (i % 2 == 0 ? "&enable=true" : "&enable=false") : "");
                const Answer answer = Send(*client, "GET", target);
                ++answered;
                const bool expected =
                    answer.status == role.status &&
                    (answer.body == role.envelope ||
                     (role.orEnvelope != nullptr && answer.body == role.orEnvelope));
                if (!expected) {
                    ++wrong;
                    if (firstWrong[t].empty()) {
                        firstWrong[t] = std::to_string(answer.status) + " " + answer.body;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(answered.load(), kThreads * kRequestsEach);
    EXPECT_EQ(wrong.load(), 0);
    for (const std::string& first : firstWrong) {
        EXPECT_TRUE(first.empty()) << first;
    }
    // The last switch of every switching thread turned the server off.
    static_assert(kRequestsEach % 2 == 0, "the switching threads end on enable=false");
    const auto client = ClientFor(port);
    EXPECT_EQ(Send(*client, "GET", "/api?api=ORVA.ZEF.Server&version=1&method=get").body,
              kDisabled);

    EXPECT_EQ(host.Stop(SIGTERM), 0);
    const std::vector<std::string> lines = host.LogLines();
    ExpectWellFormedLog(lines);
    const std::size_t perQuarter = kThreads / std::size(kRoles) * kRequestsEach;
    EXPECT_EQ(CountContaining(lines, "GET ORVA.ZEF.Server v1 get code=0 status=200 "),
              2 * perQuarter + 1);
    EXPECT_EQ(CountContaining(lines, "GET ORVA.ZEF.Server v1 set code=0 status=200 "), perQuarter);
    EXPECT_EQ(CountContaining(lines, "GET ORVA.ZEF.Server v1 nope code=103 status=404 "),
              perQuarter);
}

TEST_F(ServedHostTest, RefusesToStartWithoutAClearSetup) {
    ServedHost first(root_, {"--serve", "--port", "0"});
    ASSERT_GT(first.Port(), 0) << first.FirstLine();
    const std::string taken = std::to_string(first.Port());

    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    const Case kCases[] = {
        {{"--module", ZEF_MODULE_PATH, "--module", ZEF_MODULE_PATH, "--serve", "--port", "0"},
         "is already bound"},
        // A second server on a port in use must fail, not share the port.
        {{"--serve", "--port", taken}, "cannot listen on 127.0.0.1:" + taken},
        {{"--serve", "--port", "65536"}, "--port needs a number"},
        {{"--serve", "--port", "http"}, "--port needs a number"},
        // A documentation address: binding it fails locally, nothing is sent.
        {{"--serve", "--address", "192.0.2.1", "--port", "0"}, "cannot listen on 192.0.2.1:0"},
        {{"--serve", "ORVA.ZEF.Server", "1", "get"}, "answers HTTP requests only"},
        {{"--port", "0"}, "need --serve"},
    };
    for (const Case& c : kCases) {
        ServedHost host(root_, c.options);
        EXPECT_EQ(host.FirstLine(), "") << c.message;
        EXPECT_EQ(host.Stop(0), 2) << c.message;
        const std::vector<std::string> lines = host.LogLines();
        ASSERT_FALSE(lines.empty()) << c.message;
        EXPECT_NE(lines.front().find(c.message), std::string::npos) << lines.front();
    }
    // The first server was not disturbed.
    const auto client = ClientFor(first.Port());
    EXPECT_EQ(Send(*client, "GET", "/api?api=ORVA.ZEF.Server&version=1&method=get").body,
              kDisabled);
    EXPECT_EQ(first.Stop(SIGTERM), 0);
}

// ---- the server class on handlers of our own ----------------------------------

void EchoesParams(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    response->SetSuccess(static_cast<orvahost::Request*>(request)->Params());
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

class InProcessServer : public ::testing::Test {
protected:
    void SetUp() override {
        IgnoreSigpipe();
        static const APIEntry kTable[] = {{"T", 1, "echo", EchoesParams},
                                          {"T", 1, "twice", RepliesTwice},
                                          {"T", 1, "throws", Throws},
                                          {"T", 1, "refuses", Refuses},
                                          {nullptr, 0, nullptr, nullptr}};
        std::string error;
        ASSERT_TRUE(registry_.Bind(kTable, "test", &error)) << error;
        server_ = std::make_unique<orvahost::HttpServer>(
            registry_, [this](const std::string& line) { log_.push_back(line); });
        ASSERT_TRUE(server_->Bind(kLoopback, 0, &error)) << error;
        serving_ = std::thread([this] { server_->Serve(); });
        client_ = ClientFor(server_->Port());
    }
    void TearDown() override {
        if (serving_.joinable()) {
            server_->Stop();
            serving_.join();
        }
    }
    // The log is read only after the server stopped, so its threads are done.
    const std::vector<std::string>& StoppedLog() {
        TearDown();
        return log_;
    }

    orvahost::Registry registry_;
    std::unique_ptr<orvahost::HttpServer> server_;
    std::thread serving_;
    std::unique_ptr<httplib::Client> client_;
    std::vector<std::string> log_;
};

TEST_F(InProcessServer, FieldTextBecomesJsonOrString) {
    struct Case {
        const char* fields;  // as sent, URL-encoded
        const char* params;  // what the handler saw
    };
    const Case kCases[] = {
        {"b=true&n=5&x=-1.5&z=null", R"({"b":true,"n":5,"x":-1.5,"z":null})"},
        {"s=abc&q=%225%22&w=two+words&e=", R"({"e":"","q":"5","s":"abc","w":"two words"})"},
        {"l=%5B1%2C%22a%22%5D&o=%7B%22k%22%3A%5Btrue%5D%7D", R"({"l":[1,"a"],"o":{"k":[true]}})"},
        // Not one complete JSON text: kept as typed.
        {"a=%5B1%2C&t=true%20false&u=%22open&y=yes",
         R"({"a":"[1,","t":"true false","u":"\"open","y":"yes"})"},
        {"", "{}"},
    };
    for (const Case& c : kCases) {
        const std::string fields = c.fields;
        const std::string envelope = std::string(R"({"success":true,"data":)") + c.params + "}";
        const Answer get =
            Send(*client_, "GET",
                 "/api?api=T&version=1&method=echo" + (fields.empty() ? "" : "&" + fields));
        EXPECT_EQ(get.body, envelope) << "GET " << c.fields;
        const Answer post = Send(*client_, "POST", "/api", "api=T&version=1&method=echo&" + fields);
        EXPECT_EQ(post.body, envelope) << "POST " << c.fields;
    }
}

TEST_F(InProcessServer, StatusFollowsWhoMadeTheReply) {
    struct Case {
        const char* method;
        int status;
        int code;
        const char* logged;
    };
    const Case kCases[] = {
        {"refuses", 200, 607, "GET T v1 refuses code=607 status=200 "},
        {"twice", 500, 100, "GET T v1 twice code=100 status=500 "},
        {"throws", 500, 100, "GET T v1 throws code=100 status=500 "},
    };
    for (const Case& c : kCases) {
        const Answer answer =
            Send(*client_, "GET", std::string("/api?api=T&version=1&method=") + c.method);
        EXPECT_EQ(answer.status, c.status) << c.method;
        EXPECT_EQ(answer.body, ErrorEnvelope(c.code)) << c.method;
    }
    const std::vector<std::string>& log = StoppedLog();
    ASSERT_EQ(log.size(), std::size(kCases));
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        EXPECT_EQ(log[i].rfind(kCases[i].logged, 0), 0u) << log[i];
    }
    // The host's reason goes with the line; the client learns only the code.
    EXPECT_NE(log[1].find("made 2 replies"), std::string::npos) << log[1];
    EXPECT_NE(log[2].find("handler gave up"), std::string::npos) << log[2];
}

TEST_F(InProcessServer, RequestTextCannotForgeLogLines) {
    const std::string longName(200, 'n');
    Send(*client_, "GET", "/api?api=T%0AGET%20T%20v1%20echo&version=1&method=echo");
    Send(*client_, "GET", "/api?api=T&version=1&method=" + longName);
    Send(*client_, "GET", "/api?api=%25s%25n&version=1&method=echo");
    const std::vector<std::string>& log = StoppedLog();
    ASSERT_EQ(log.size(), 3u);
    for (const std::string& line : log) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_LT(line.size(), 400u) << line;
    }
    EXPECT_EQ(log[0].rfind("GET T?GET?T?v1?echo v1 echo code=102 status=404 ", 0), 0u) << log[0];
    EXPECT_NE(log[1].find(std::string(64, 'n') + "... code=103"), std::string::npos) << log[1];
    EXPECT_EQ(log[2].rfind("GET %s%n v1 echo code=102 ", 0), 0u) << log[2];
}

}  // namespace
