// A connection cut for being late has one log line, and the line names what
// the connection was doing then: waiting for a request, reading its head,
// reading its body, or writing a reply to a client that stopped reading.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/host.h"
#include "host/http_server.h"
#include "tests/support/in_process_server.h"
#include "tests/support/module_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "phase-token-0123456789abcdef";
constexpr auto kCut = std::chrono::milliseconds(300);
// Generous: sanitizer builds answer several times slower.
constexpr auto kWait = std::chrono::seconds(20);
// Far more than a socket's buffers take at once: a client that does not
// read leaves the reply's write waiting.
constexpr std::size_t kLargeReply = 8 * 1024 * 1024;
constexpr int kSmallReceiveBuffer = 4096;

void EchoesParams(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    response->SetSuccess(static_cast<orvahost::Request*>(request)->Params());
}

void RepliesLarge(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetSuccess(Json::Value(std::string(kLargeReply, 'x')));
}

// A client's end of one connection; its address is how the server's log
// names it.
class Client {
public:
    Client(int port, int receiveBuffer) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) {
            return;
        }
        if (receiveBuffer != 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return;
        }
        sockaddr_in self{};
        socklen_t size = sizeof self;
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &size) == 0) {
            name_ = "127.0.0.1:" + std::to_string(ntohs(self.sin_port));
        }
    }
    ~Client() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Empty when not connected.
    const std::string& Name() const { return name_; }

    bool Send(const std::string& bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Reads up to the end of one reply's head; empty on an end or silence.
    std::string ReadAHead() {
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
            char byte;
            if (!Ready() || recv(fd_, &byte, 1, 0) != 1) {
                return std::string();
            }
            got += byte;
        }
        return got;
    }
    // The next `count` bytes: a body whose length its head gave; short on
    // an end or silence.
    std::string ReadBytes(std::size_t count) {
        std::string bytes(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = Ready() ? recv(fd_, bytes.data() + got, count - got, 0) : -1;
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }

    // True once the server has closed the connection, within `wait`.
    bool EndsWithin(std::chrono::milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        char byte;
        while (Clock::now() < deadline) {
            pollfd ready = {fd_, POLLIN, 0};
            if (poll(&ready, 1, 20) == 1) {
                const ssize_t n = recv(fd_, &byte, 1, 0);
                if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                    return true;
                }
            }
        }
        return false;
    }

private:
    bool Ready() const {
        pollfd ready = {fd_, POLLIN, 0};
        return poll(&ready, 1, static_cast<int>(kWait / std::chrono::milliseconds(1))) == 1;
    }

    int fd_;
    std::string name_;
};

class SessionPhase : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        static const APIEntry kTable[] = {{"T", 1, "echo", EchoesParams},
                                          {"T", 1, "large", RepliesLarge},
                                          {nullptr, 0, nullptr, nullptr}};
        std::string error;
        ASSERT_TRUE(registry_.Bind(kTable, "test", &error)) << error;
        orvahost::HttpServer::Settings settings;
        settings.token = kToken;
        settings.headTimeout = kCut;
        settings.bodyTimeout = kCut;
        settings.writeTimeout = kCut;
        ASSERT_TRUE(server_.Start(registry_, settings, &error)) << error;
    }
    void TearDown() override { server_.Stop(); }
    int Port() const { return server_.Port(); }
    std::string Get(const std::string& method, const std::string& more = "") const {
        return "GET /api?api=T&version=1&method=" + method +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port()) +
               "\r\nAuthorization: Bearer " + kToken + "\r\n" + more + "\r\n";
    }
    std::string PostHead(const std::string& more) const {
        return "POST /api HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port()) +
               "\r\nAuthorization: Bearer " + kToken +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 50\r\n" +
               more + "\r\n";
    }
    // The "closed:" lines that name `peer` so far.
    std::vector<std::string> ClosedLinesNow(const std::string& peer) {
        const std::string mark = " " + peer + " closed: ";
        std::vector<std::string> lines;
        for (const std::string& line : server_.Log()) {
            if (line.find(mark) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // The same once there is one or the wait is over; and a moment more,
    // for a second one that should not be.
    std::vector<std::string> ClosedLinesOf(const std::string& peer) {
        const auto deadline = Clock::now() + kWait;
        std::vector<std::string> lines;
        bool settled = false;
        while (Clock::now() < deadline) {
            lines = ClosedLinesNow(peer);
            if (!lines.empty() && settled) {
                break;
            }
            settled = !lines.empty();
            std::this_thread::sleep_for(settled ? kCut : std::chrono::milliseconds(20));
        }
        return lines;
    }

    orvahost::Registry registry_;
    zeftest::InProcessServer server_;
};

TEST_F(SessionPhase, TheLineOfALateConnectionNamesWhatItWasDoing) {
    const std::string echo = "{\"success\":true,\"data\":{}}";
    const std::string idle;  // an idle connection ends without a line
    const std::string head =
        "closed: the request head did not arrive within 300 ms while reading a head";
    const std::string body =
        "closed: the request body did not arrive within 300 ms while reading a body";
    const std::string writing = "closed: the reply was not read within 300 ms while writing";
    struct Case {
        const char* label;
        std::string sent;   // then nothing more
        int replies;        // echoes read before the cut
        int receiveBuffer;  // 0: the system's
        std::string line;   // the one line's end; none
    };
    const std::string get = Get("echo");
    const Case kCases[] = {
        {"NothingSent", "", 0, 0, idle},
        {"QuietAfterAReply", get, 1, 0, idle},
        {"HalfAHead", get.substr(0, 20), 0, 0, head},
        // Its head is read from what the previous request left behind.
        {"HalfAHeadBehindARequest", get + get.substr(0, 20), 1, 0, head},
        {"HeadWithoutItsBody", PostHead("") + "ab", 0, 0, body},
        {"NoBodyAfterContinue", PostHead("Expect: 100-continue\r\n"), 0, 0, body},
        {"AReaderThatStopped", Get("large"), 0, kSmallReceiveBuffer, writing},
    };
    for (const Case& c : kCases) {
        Client client(Port(), c.receiveBuffer);
        ASSERT_FALSE(client.Name().empty()) << c.label;
        if (!c.sent.empty()) {
            ASSERT_TRUE(client.Send(c.sent)) << c.label;
        }
        for (int i = 0; i < c.replies; ++i) {
            ASSERT_FALSE(client.ReadAHead().empty()) << c.label;
            ASSERT_EQ(client.ReadBytes(echo.size()), echo) << c.label;
        }
        if (c.line.empty()) {
            EXPECT_TRUE(client.EndsWithin(kWait)) << c.label;
            std::this_thread::sleep_for(kCut);  // for a line that should not come
            EXPECT_EQ(ClosedLinesNow(client.Name()), std::vector<std::string>()) << c.label;
            continue;
        }
        const std::vector<std::string> lines = ClosedLinesOf(client.Name());
        ASSERT_EQ(lines.size(), 1u) << c.label;
        const std::string& line = lines.front();
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), c.line.size())), c.line)
            << c.label << ": " << line;
    }
}

// A body sent after the server's 100 Continue, or without waiting for it,
// is read and answered, and the connection serves the next request.
TEST_F(SessionPhase, ABodyAfterAContinueIsReadAndAnswered) {
    const std::string fields = "api=T&version=1&method=echo&n=7";
    const std::string echoed = "{\"success\":true,\"data\":{\"n\":7}}";
    struct Case {
        const char* label;
        bool waitsForContinue;
    };
    const Case kCases[] = {{"WaitsForTheContinue", true}, {"SendsAtOnce", false}};
    for (const Case& c : kCases) {
        Client client(Port(), 0);
        const std::string head = "POST /api HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port()) +
                                 "\r\nAuthorization: Bearer " + kToken +
                                 "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                 "Expect: 100-continue\r\nContent-Length: " +
                                 std::to_string(fields.size()) + "\r\n\r\n";
        if (c.waitsForContinue) {
            ASSERT_TRUE(client.Send(head)) << c.label;
            EXPECT_EQ(client.ReadAHead(), "HTTP/1.1 100 Continue\r\n\r\n") << c.label;
            ASSERT_TRUE(client.Send(fields)) << c.label;
        } else {
            ASSERT_TRUE(client.Send(head + fields)) << c.label;
            EXPECT_EQ(client.ReadAHead(), "HTTP/1.1 100 Continue\r\n\r\n") << c.label;
        }
        const std::string reply = client.ReadAHead();
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.label << ": " << reply;
        EXPECT_NE(reply.find("Content-Length: " + std::to_string(echoed.size()) + "\r\n"),
                  std::string::npos)
            << c.label << ": " << reply;
        EXPECT_EQ(client.ReadBytes(echoed.size()), echoed) << c.label;
        ASSERT_TRUE(client.Send(Get("echo"))) << c.label;
        EXPECT_EQ(client.ReadAHead().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.label;
    }
}

}  // namespace
