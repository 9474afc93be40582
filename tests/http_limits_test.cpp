// The limits a client meets and the cap on connections: body and head
// sizes, deadlines, many slow or idle clients, a file-size limit, the cap's
// places (given back, displaced, held by others) and running out of
// descriptors.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/alloc_fail.h"
#include "tests/support/http_fixture.h"
#include "tests/support/out_of_descriptors.h"

extern char** environ;

namespace zeftest {
namespace {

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
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int closed = 0;
    zeftest::OutOfDescriptors out;
    ASSERT_TRUE(out.Begin());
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
    out.End();
    for (const int fd : sockets) {
        close(fd);
    }
    EXPECT_EQ(closed, kSockets);
    // With descriptors again, connections are served again.
    EXPECT_EQ(Get("/api?api=T&version=1&method=echo").status, 200);
    const std::vector<std::string> log = StoppedLog();
    EXPECT_GE(CountContaining(log, "accept failed: Too many open files"), 1u);
    EXPECT_EQ(CountContaining(log, "accept failed"), CountContaining(log, "closed at once"));
}

}  // namespace
}  // namespace zeftest
