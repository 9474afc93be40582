// How the host starts: what it says of a missing appliance, the setups it
// refuses, the threads it cannot have (and says so, ending with status 2),
// and the names its threads carry.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/log.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/http_fixture.h"
#include "tests/support/thread_fail.h"

namespace zeftest {
namespace {

// Room for the program and its module, not for 1024 threads' stacks.
constexpr long kThreadlessAddressSpace = 400L * 1024 * 1024;

// Serving on a root without an appliance starts, but says first what is
// missing and how to make it; on an appliance it says nothing of the kind.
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

}  // namespace
}  // namespace zeftest
