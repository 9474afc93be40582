// The host's log lines: one per request in order, none forged by a request's
// text, floods summarised with every request counted, and a log reader that
// stops or is missing holds nothing up.

#include <atomic>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_fixture.h"

namespace zeftest {
namespace {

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
        EXPECT_TRUE(std::regex_match(lines[i], RequestLine())) << lines[i];
        EXPECT_NE(lines[i].find(kSteps[i].logged), std::string::npos)
            << "step " << i << ": " << lines[i];
    }
    EXPECT_TRUE(std::regex_match(lines.back(), StopLine())) << lines.back();
    EXPECT_EQ(lines.back(), "zefhost: signal 15, stopping");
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

// The count a rated line stands for is written by the loop's timer within
// a second of the last event, whether or not another comes: the counts of
// a burst's lines add up to the burst before anything else happens.
TEST_F(HttpInProcess, ABurstOfRefusalsIsCountedWhole) {
    settings_.maxConnections = 1;
    // No deadline of the operator's connection (its call's place in the
    // queue, its next head) comes within the wait below: a sweep they armed
    // would write the count in the log's stead.
    settings_.queueWait = std::chrono::seconds(60);
    settings_.headTimeout = settings_.queueWait;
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

}  // namespace
}  // namespace zeftest
