// The zefhost process as the operator meets it: what it says when a
// handler takes it down, what it does with a first line it cannot write,
// which signals stop it and which it ignores, and a head field given twice
// refused over a real connection.

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_process.h"
#include "tests/support/module_fixture.h"

namespace {

using zeftest::HostProcess;

constexpr char kCrashApi[] = "/api?api=T.Crash&version=1&method=";

std::size_t CountEqual(const std::vector<std::string>& lines, const std::string& wanted) {
    std::size_t count = 0;
    for (const std::string& line : lines) {
        count += line == wanted ? 1 : 0;
    }
    return count;
}

// Lines of last words: what the process said while dying.
std::size_t CountLastWords(const std::vector<std::string>& lines) {
    std::size_t count = 0;
    for (const std::string& line : lines) {
        count += line.rfind("zefhost: fatal signal ", 0) == 0 ||
                         line.rfind("zefhost: terminate called", 0) == 0
                     ? 1
                     : 0;
    }
    return count;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

std::string Get(const std::string& target, int port, const std::string& more = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
           more + "\r\n";
}

class HostProcessTest : public ::testing::Test {
protected:
    std::vector<std::string> Serving(std::vector<std::string> more = {}) const {
        std::vector<std::string> words = {"--root", root_.Path()};
        words.insert(words.end(), more.begin(), more.end());
        words.insert(words.end(), {"--serve", "--port", "0"});
        return words;
    }
    zeftest::TempRoot root_;
};

// A handler that takes the process down has it say, in one line on the
// stderr it started with, which call it was making and what it died of;
// then it dies of that as it would have without a word. Served or called
// from the command line alike.
TEST_F(HostProcessTest, NamesTheCallAndWhatItDiesOf) {
    struct Case {
        const char* method;
        std::string params;  // NAME=VALUE
        int signal;
        std::string words;  // after "zefhost: "
    };
    const Case kCases[] = {
        {"segv", "", SIGSEGV, "fatal signal SIGSEGV during the call T.Crash v1 segv"},
        {"overrun", "", SIGSEGV, "fatal signal SIGSEGV during the call T.Crash v1 overrun"},
        {"abort", "", SIGABRT, "fatal signal SIGABRT during the call T.Crash v1 abort"},
        {"terminate", "", SIGABRT,
         "terminate called during the call T.Crash v1 terminate: std::runtime_error: the "
         "module's own fault"},
        {"raise", "signal=" + std::to_string(SIGBUS), SIGBUS,
         "fatal signal SIGBUS during the call T.Crash v1 raise"},
        {"raise", "signal=" + std::to_string(SIGFPE), SIGFPE,
         "fatal signal SIGFPE during the call T.Crash v1 raise"},
        {"raise", "signal=" + std::to_string(SIGILL), SIGILL,
         "fatal signal SIGILL during the call T.Crash v1 raise"},
    };
    for (const Case& c : kCases) {
        const std::string label = std::string(c.method) + " " + c.params;
        {
            HostProcess host(Serving({"--module", ZEF_CRASHING_MODULE_PATH, "--no-auth"}));
            const int port = host.Port();
            ASSERT_GT(port, 0) << label << ": " << host.FirstLine();
            const std::string query = c.params.empty() ? "" : "&" + c.params;
            const zeftest::Exchanged exchanged =
                zeftest::ExchangeOnce(port, Get(kCrashApi + std::string(c.method) + query, port));
            EXPECT_TRUE(exchanged.closed) << label;
            EXPECT_EQ(exchanged.reply, "") << label;
            const zeftest::Ending ending = host.Wait();
            EXPECT_EQ(ending.signal, c.signal) << label << ", served";
            const std::vector<std::string> lines = host.ErrLines();
            EXPECT_EQ(CountEqual(lines, "zefhost: " + c.words), 1u) << label << ":\n"
                                                                    << Joined(lines);
            EXPECT_EQ(CountLastWords(lines), 1u) << label << ":\n" << Joined(lines);
        }
        std::vector<std::string> request = {
            "--root", root_.Path(), "--module", ZEF_CRASHING_MODULE_PATH, "T.Crash", "1", c.method};
        if (!c.params.empty()) {
            request.push_back(c.params);
        }
        HostProcess cli(request);
        const zeftest::Ending ending = cli.Wait();
        EXPECT_EQ(ending.signal, c.signal) << label << ", from the command line";
        const std::vector<std::string> lines = cli.ErrLines();
        EXPECT_EQ(CountEqual(lines, "zefhost: " + c.words), 1u) << label << ":\n" << Joined(lines);
        EXPECT_EQ(CountLastWords(lines), 1u) << label << ":\n" << Joined(lines);
    }
}

// A fatal signal while no call is under way names none; the calls made
// before it leave no mark behind.
TEST_F(HostProcessTest, NamesNoCallWhenNoneIsUnderWay) {
    HostProcess host(Serving({"--module", ZEF_CRASHING_MODULE_PATH, "--no-auth"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.FirstLine();
    const zeftest::Exchanged answered = zeftest::ExchangeOnce(
        port, Get(std::string(kCrashApi) + "answer", port, "Connection: close\r\n"));
    EXPECT_EQ(zeftest::StatusOf(answered.reply), 200) << answered.reply;
    host.Signal(SIGSEGV);
    EXPECT_EQ(host.Wait().signal, SIGSEGV);
    const std::vector<std::string> lines = host.ErrLines();
    EXPECT_EQ(CountEqual(lines, "zefhost: fatal signal SIGSEGV"), 1u) << Joined(lines);
    EXPECT_EQ(CountLastWords(lines), 1u) << Joined(lines);
}

// The first line is the only place the address and the token are given: a
// host that cannot write it ends at once with status 2 and says why, rather
// than hold the port for nobody.
TEST_F(HostProcessTest, EndsWhenItsFirstLineCannotBeWritten) {
    struct Case {
        const char* label;
        zeftest::Stdout out;
        const char* reason;
    };
    const Case kCases[] = {
        {"Closed", zeftest::Stdout::kClosed, "it is closed"},
        {"DeviceFull", zeftest::Stdout::kFull, "No space left on device"},
        {"NobodyReads", zeftest::Stdout::kBroken, "Broken pipe"},
    };
    for (const Case& c : kCases) {
        HostProcess host(Serving(), c.out);
        const zeftest::Ending ending = host.Wait();
        EXPECT_EQ(ending.status, 2) << c.label;
        EXPECT_EQ(ending.signal, 0) << c.label;
        const std::vector<std::string> lines = host.ErrLines();
        EXPECT_EQ(
            CountEqual(lines,
                       std::string("zefhost: cannot write the first line to stdout: ") + c.reason),
            1u)
            << c.label << ":\n"
            << Joined(lines);
    }
}

// SIGHUP (the terminal or session is gone) and SIGINT stop the host as
// SIGTERM does: the stop line, the requests under way answered, status 0.
// SIGUSR1 and SIGUSR2 before them change nothing.
TEST_F(HostProcessTest, StopsOnHupIntOrTermAndIgnoresUsr) {
    for (const int stop : {SIGHUP, SIGINT, SIGTERM}) {
        HostProcess host(Serving({"--no-auth"}));
        const int port = host.Port();
        ASSERT_GT(port, 0) << stop << ": " << host.FirstLine();
        host.Signal(SIGUSR1);
        host.Signal(SIGUSR2);
        const zeftest::Exchanged answered = zeftest::ExchangeOnce(
            port,
            Get("/api?api=ORVA.ZEF.Server&version=1&method=get", port, "Connection: close\r\n"));
        EXPECT_EQ(zeftest::StatusOf(answered.reply), 200) << stop << ": " << answered.reply;
        host.Signal(stop);
        const zeftest::Ending ending = host.Wait();
        EXPECT_EQ(ending.status, 0) << stop;
        EXPECT_EQ(ending.signal, 0) << stop;
        const std::vector<std::string> lines = host.ErrLines();
        EXPECT_EQ(CountEqual(lines, "zefhost: signal " + std::to_string(stop) + ", stopping"), 1u)
            << stop << ":\n"
            << Joined(lines);
        EXPECT_EQ(CountLastWords(lines), 0u) << stop << ":\n" << Joined(lines);
    }
}

// Over a real connection: a head field that must be single, given twice,
// is answered 400 and the connection closed, whatever the path; no request
// written behind it on the connection is read.
TEST_F(HostProcessTest, ClosesAfterASingleFieldGivenTwice) {
    HostProcess host(Serving());
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.FirstLine();
    const std::string bearer = "Authorization: Bearer " + host.Token() + "\r\n";
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string get = "/api?api=ORVA.ZEF.Server&version=1&method=get";
    const std::string set = "/api?api=ORVA.ZEF.Server&version=1&method=set&enable=true";
    struct Case {
        const char* label;
        std::string target;
        std::string fields;
    };
    const Case kCases[] = {
        {"OriginsOwnThenForeign", get, bearer + own + "Origin: http://evil.example\r\n"},
        {"TokenThenWrong", get, bearer + "Authorization: Bearer 0123456789abcdef\r\n"},
        {"WrongThenToken", get, "Authorization: Bearer 0123456789abcdef\r\n" + bearer},
        {"HostsForThePage", "/", "Host: localhost\r\n"},
        {"Types", get, bearer + "Content-Type: text/plain\r\nContent-Type: text/plain\r\n"},
    };
    for (const Case& c : kCases) {
        const zeftest::Exchanged exchanged =
            zeftest::ExchangeOnce(port, Get(c.target, port, c.fields) + Get(set, port, bearer));
        EXPECT_EQ(zeftest::StatusOf(exchanged.reply), 400) << c.label << ": " << exchanged.reply;
        EXPECT_NE(exchanged.reply.find(R"({"success":false,"error":{"code":120}})"),
                  std::string::npos)
            << c.label;
        EXPECT_TRUE(exchanged.closed) << c.label;
        // One reply: the set behind it was never read.
        EXPECT_EQ(exchanged.reply.find("HTTP/1.1", 1), std::string::npos) << c.label;
    }
    const zeftest::Exchanged check =
        zeftest::ExchangeOnce(port, Get(get, port, bearer + "Connection: close\r\n"));
    EXPECT_NE(check.reply.find(R"("enable":false)"), std::string::npos) << check.reply;
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait().status, 0);
}

}  // namespace
