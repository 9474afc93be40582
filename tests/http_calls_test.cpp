// Calls and their threads: replies' status by who made them, clients on
// many threads, loops that answer while handlers wait, the handler queue and
// its deadline, a hand-on without a thread, and memory running out on a
// loop, a handler thread or the watchdog.

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/alloc_fail.h"
#include "tests/support/http_fixture.h"
#include "tests/support/thread_fail.h"

namespace zeftest {
namespace {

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
        EXPECT_TRUE(std::regex_match(log[i], RequestLine())) << log[i];
        EXPECT_NE(log[i].find(kCases[i].logged), std::string::npos) << log[i];
    }
    // The host's reason goes with the line; the client learns only the code.
    EXPECT_NE(log[1].find("made 2 replies"), std::string::npos) << log[1];
    EXPECT_NE(log[2].find("handler gave up"), std::string::npos) << log[2];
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
        const std::thread::id itsLoop = CalledOn().load();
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
        onHandlerThread += CalledOn().load() != itsLoop ? 1 : 0;
        refused += OnlyItsRequestPaid(reply, reached, label) ? 1 : 0;
    }
    EXPECT_GT(onHandlerThread, kAllocationsSwept / 2);
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace zeftest
