// How the host stops: on each stop signal, also while its first line waits
// for room, promptly with idle connections open, and past a handler that
// does not return after its grace.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_fixture.h"

namespace zeftest {
namespace {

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
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
    EXPECT_LT(took, settings_.stopGrace / 4)
        << "the stop took " << took.count() << " ms: it waited for the idle connections";
    for (auto& connection : idle) {
        EXPECT_TRUE(connection->ClosedByServer());
    }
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

}  // namespace
}  // namespace zeftest
