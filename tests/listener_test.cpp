// The listener alone, on real loops and a real socket, with sessions of its
// own in place of the server's: the cap, and whom a newcomer displaces at
// it; the place of a connection whose session cannot be made; the loop each
// connection goes to; a connection taken with the spare descriptor and
// closed when no other is left. The clients are plain sockets that say
// nothing: what the listener decides is all there is to see.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "host/http_server.h"
#include "host/serve/context.h"
#include "host/serve/listener.h"
#include "host/serve/loops.h"
#include "host/serve/serve_log.h"
#include "tests/support/out_of_descriptors.h"

namespace {

namespace asio = boost::asio;
using orvahost::serve::Clock;
using orvahost::serve::Displaceable;
using orvahost::serve::kNoDeadline;
using orvahost::serve::Listener;
using orvahost::serve::Loop;
using orvahost::serve::Loops;
using orvahost::serve::Socket;
using orvahost::serve::Ticks;
using Place = orvahost::serve::Connection;

constexpr auto kTimeout = std::chrono::seconds(10);

bool NoHandOn() {
    return false;
}

std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& fragment) {
    std::size_t count = 0;
    for (const std::string& line : lines) {
        count += line.find(fragment) != std::string::npos ? 1 : 0;
    }
    return count;
}

// A session as the listener sees one: it enters its connection, can be
// displaced, and ends at the stop; it never reads or writes.
class FakeSession final : public Displaceable, public orvahost::serve::Timed {
public:
    FakeSession(Listener& listener, Loop& loop, Socket socket, std::shared_ptr<Place> place)
        : listener_(listener), loop_(loop), socket_(std::move(socket)), place_(std::move(place)) {}

    void Displace() override {
        displaced_ = true;
        End();
    }
    Clock::rep CheckDeadline(Clock::time_point) override { return kNoDeadline; }
    void OnStop() override { End(); }
    // On the loop's thread.
    void End() {
        if (ended_) {
            return;
        }
        ended_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
        loop_.Remove(this);
        listener_.Closed(place_.get());
    }

    Place& place() { return *place_; }
    Loop& loop() { return loop_; }
    bool Displaced() const { return displaced_; }

private:
    Listener& listener_;
    Loop& loop_;
    Socket socket_;
    const std::shared_ptr<Place> place_;
    std::atomic<bool> displaced_{false};
    bool ended_ = false;
};

// Settings, log, loops and the listener, wired as the server wires them,
// serving on a free loopback port until it goes.
class Harness {
public:
    Harness(std::size_t cap, unsigned loopCount, int makesThatFail = 0)
        : settings_(Capped(cap)),
          log_(
              [this](const std::string& line) {
                  const std::lock_guard<std::mutex> lock(mutex_);
                  lines_.push_back(line);
              },
              10),
          context_(settings_, log_),
          listener_(
              context_, loops_,
              [this](Loop& loop, Socket socket, std::string, std::shared_ptr<Place> place) {
                  Open(loop, std::move(socket), std::move(place));
              },
              [this] { manyClosed_.fetch_add(1); }),
          loops_(context_, loopCount, NoHandOn),
          makesThatFail_(makesThatFail) {
        std::string error;
        bound_ =
            listener_.Bind(asio::ip::make_address("127.0.0.1"), 0, &error) && loops_.Start(&error);
        EXPECT_TRUE(bound_) << error;
        if (bound_) {
            listener_.Start();
        }
    }
    ~Harness() {
        context_.stop.deadline = Ticks(Clock::now() + std::chrono::seconds(5));
        context_.stop.stopping = true;
        if (bound_) {
            listener_.Stop();
            loops_.Stop();
            loops_.Wait();
        }
        listener_.Release();
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // A client socket, connected; -1 when the connect failed.
    int Connect() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, Address(), sizeof address_) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Connecting an existing socket, which takes no descriptor here.
    bool ConnectSocket(int fd) const { return connect(fd, Address(), sizeof address_) == 0; }

    // True once `count` sessions have been made, within the timeout.
    bool AwaitMade(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return made_.wait_for(lock, kTimeout, [&] { return sessions_.size() >= count; });
    }
    std::size_t Made() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return sessions_.size();
    }
    std::shared_ptr<FakeSession> Session(std::size_t i) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return sessions_.at(i);
    }
    // Ends session i on its loop, as a client's close would, and waits.
    void End(std::size_t i) {
        const std::shared_ptr<FakeSession> session = Session(i);
        std::promise<void> ended;
        asio::post(session->loop().io(), [&] {
            session->End();
            ended.set_value();
        });
        ended.get_future().wait();
    }
    std::vector<std::string> Lines() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    static orvahost::HttpServer::Settings Capped(std::size_t cap) {
        orvahost::HttpServer::Settings settings;
        settings.maxConnections = cap;
        return settings;
    }
    const sockaddr* Address() const {
        address_.sin_family = AF_INET;
        address_.sin_port = htons(static_cast<std::uint16_t>(listener_.Endpoint().port()));
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return reinterpret_cast<const sockaddr*>(&address_);
    }
    // On the loop's thread, as the server makes a session; the first
    // makesThatFail_ fail as a session's allocation does when memory runs
    // out, before the connection is entered.
    void Open(Loop& loop, Socket socket, std::shared_ptr<Place> place) {
        if (makesThatFail_ > 0) {
            --makesThatFail_;
            throw std::bad_alloc();
        }
        auto session = std::make_shared<FakeSession>(listener_, loop, std::move(socket), place);
        place->session = session;
        listener_.Opened(place);
        loop.Add(session.get());
        const std::lock_guard<std::mutex> lock(mutex_);
        sessions_.push_back(std::move(session));
        made_.notify_all();
    }

    const orvahost::HttpServer::Settings settings_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    orvahost::serve::ServeLog log_;
    orvahost::serve::Context context_;
    // Before the loops, as in the server: it outlives the connections they
    // hold.
    Listener listener_;
    Loops loops_;
    int makesThatFail_;
    std::atomic<int> manyClosed_{0};  // calls of the listener's hook
    bool bound_ = false;
    mutable sockaddr_in address_{};
    std::condition_variable made_;
    // After the loops: each session's socket goes before its loop does.
    std::vector<std::shared_ptr<FakeSession>> sessions_;
};

// The server has closed the client's socket within the timeout.
bool ClosedByServer(int fd) {
    pollfd ready = {fd, POLLIN, 0};
    const int timeout =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout).count());
    char byte = 0;
    return poll(&ready, 1, timeout) == 1 && read(fd, &byte, 1) <= 0;
}

// Without waiting: open, and nothing came.
bool StillOpen(int fd) {
    pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, 0) == 0;
}

// Client sockets, closed when the test goes.
struct Clients {
    std::vector<int> fds;
    ~Clients() {
        for (const int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

// At the cap a newcomer takes the place of the connection idle longest of
// those that never presented the token, whatever the order they came in;
// with every connection holding the token it is refused.
TEST(Listener, AtTheCapANewcomerDisplacesTheLongestIdleTokenless) {
    struct Open {
        bool token;
        int idleMs;  // how long it has waited for a request
    };
    struct Case {
        const char* label;
        std::vector<Open> open;
        int displaced;  // -1: the newcomer is refused
    };
    const Case kCases[] = {
        {"OldestFirst", {{false, 300}, {false, 200}, {false, 100}}, 0},
        {"IdleLongestInTheMiddle", {{false, 100}, {false, 300}, {false, 200}}, 1},
        {"IdleLongestLast", {{false, 100}, {false, 200}, {false, 300}}, 2},
        {"TokenHolderIdleLongest", {{true, 300}, {false, 200}, {false, 100}}, 1},
        {"OnlyTheNewestTokenless", {{true, 300}, {true, 200}, {false, 1}}, 2},
        {"AllHoldTheToken", {{true, 300}, {true, 200}, {true, 100}}, -1},
    };
    for (const Case& c : kCases) {
        Harness harness(c.open.size(), 1);
        Clients clients;
        for (std::size_t i = 0; i < c.open.size(); ++i) {
            clients.fds.push_back(harness.Connect());
            ASSERT_GE(clients.fds.back(), 0) << c.label;
            ASSERT_TRUE(harness.AwaitMade(i + 1)) << c.label << ": below the cap, " << i;
        }
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < c.open.size(); ++i) {
            Place& place = harness.Session(i)->place();
            place.authenticated = c.open[i].token;
            place.idleSince = Ticks(now - std::chrono::milliseconds(c.open[i].idleMs));
        }
        const int newcomer = harness.Connect();
        clients.fds.push_back(newcomer);
        ASSERT_GE(newcomer, 0) << c.label;
        if (c.displaced < 0) {
            EXPECT_TRUE(ClosedByServer(newcomer)) << c.label;
            EXPECT_EQ(harness.Made(), c.open.size()) << c.label;
        } else {
            EXPECT_TRUE(harness.AwaitMade(c.open.size() + 1)) << c.label << ": newcomer";
            EXPECT_TRUE(ClosedByServer(clients.fds[static_cast<std::size_t>(c.displaced)]))
                << c.label;
        }
        for (std::size_t i = 0; i < c.open.size(); ++i) {
            const bool displaced = static_cast<int>(i) == c.displaced;
            EXPECT_EQ(harness.Session(i)->Displaced(), displaced) << c.label << " " << i;
            if (!displaced) {
                EXPECT_TRUE(StillOpen(clients.fds[i])) << c.label << " " << i;
            }
        }
        const std::vector<std::string> lines = harness.Lines();
        EXPECT_EQ(CountContaining(lines, c.displaced < 0 ? "connection refused: 3 connections open"
                                                         : "took the place of the connection"),
                  1u)
            << c.label;
    }
}

// A connection whose session cannot be made gives its place back: after
// more failed makes than the cap, the cap's places are all there, and the
// one after them is refused for the cap, not before.
TEST(Listener, AFailedSessionMakeGivesItsPlaceBack) {
    constexpr std::size_t kCap = 2;
    constexpr int kFailed = 5 * kCap;
    Harness harness(kCap, 1, kFailed);
    Clients clients;
    for (int i = 0; i < kFailed; ++i) {
        clients.fds.push_back(harness.Connect());
        ASSERT_GE(clients.fds.back(), 0) << i;
        // The socket goes with the session that could not be made.
        EXPECT_TRUE(ClosedByServer(clients.fds.back())) << i;
    }
    EXPECT_EQ(harness.Made(), 0u);
    for (std::size_t i = 0; i < kCap; ++i) {
        clients.fds.push_back(harness.Connect());
        ASSERT_TRUE(harness.AwaitMade(i + 1)) << "the cap's place " << i << " was not given back";
        harness.Session(i)->place().authenticated = true;
    }
    const int over = harness.Connect();
    clients.fds.push_back(over);
    EXPECT_TRUE(ClosedByServer(over));
    EXPECT_EQ(harness.Made(), kCap);
    const std::vector<std::string> lines = harness.Lines();
    EXPECT_GE(CountContaining(lines, "out of memory on a loop"), 1u);
    EXPECT_EQ(CountContaining(lines, "connection refused: 2 connections open"), 1u);
}

// Each connection goes to the loop holding the fewest, the first on a tie,
// counting those that have ended.
TEST(Listener, EachConnectionGoesToTheLoopHoldingTheFewest) {
    Harness harness(100, 2);
    Clients clients;
    struct Step {
        int endFirst;           // session to end before the connection; -1: none
        std::size_t loopIndex;  // the loop the connection goes to
    };
    const Step kSteps[] = {{-1, 0}, {-1, 1}, {-1, 0}, {0, 0}, {1, 1}, {-1, 1}};
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
        if (kSteps[i].endFirst >= 0) {
            harness.End(static_cast<std::size_t>(kSteps[i].endFirst));
        }
        clients.fds.push_back(harness.Connect());
        ASSERT_TRUE(harness.AwaitMade(i + 1)) << i;
        EXPECT_EQ(harness.Session(i)->place().loopIndex, kSteps[i].loopIndex) << "connection " << i;
    }
}

// Out of descriptors, a pending connection is taken with the spare
// descriptor and closed at once, never left in the backlog, and the listener
// takes connections again once descriptors are back.
TEST(Listener, OutOfDescriptorsTheSpareTakesAndClosesTheConnection) {
    Harness harness(100, 1);
    Clients clients;
    clients.fds.push_back(harness.Connect());
    ASSERT_TRUE(harness.AwaitMade(1));
    // Sockets made before the limit is lowered: connecting one takes no
    // descriptor on this side, accepting it one on the listener's.
    constexpr int kSockets = 3;
    std::vector<int> sockets;
    for (int i = 0; i < kSockets; ++i) {
        sockets.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(sockets.back(), 0);
        clients.fds.push_back(sockets.back());
    }
    int closed = 0;
    zeftest::OutOfDescriptors out;
    ASSERT_TRUE(out.Begin());
    for (const int fd : sockets) {
        closed += harness.ConnectSocket(fd) && ClosedByServer(fd) ? 1 : 0;
    }
    const std::size_t madeMeanwhile = harness.Made();
    out.End();
    EXPECT_EQ(closed, kSockets);
    EXPECT_EQ(madeMeanwhile, 1u);
    clients.fds.push_back(harness.Connect());
    EXPECT_TRUE(harness.AwaitMade(2)) << "no connection taken once descriptors were back";
    const std::vector<std::string> lines = harness.Lines();
    EXPECT_GE(CountContaining(lines,
                              "accept failed: Too many open files; the connection was "
                              "closed at once"),
              1u)
        << ::testing::PrintToString(lines);
}

}  // namespace
