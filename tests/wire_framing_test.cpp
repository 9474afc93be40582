// How replies are framed on a kept-alive connection, read byte by byte as
// a client reads them: a reply to HEAD is its head alone, and a head that
// could be read two ways is refused and its connection ended, so that
// whatever was sent behind it is never taken for a request.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "host/host.h"
#include "host/http_server.h"
#include "tests/support/in_process_server.h"
#include "tests/support/module_fixture.h"

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "wire-token-0123456789abcdef";
// Generous: sanitizer builds answer several times slower.
constexpr auto kWireTimeout = std::chrono::seconds(20);
constexpr char kEcho[] = "/api?api=T&version=1&method=echo&n=";

std::string ErrorEnvelope(int code) {
    return R"({"success":false,"error":{"code":)" + std::to_string(code) + "}}";
}

std::string Echoed(int n) {
    return R"({"success":true,"data":{"n":)" + std::to_string(n) + "}}";
}

void EchoesParams(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    response->SetSuccess(static_cast<orvahost::Request*>(request)->Params());
}

// One reply as it came: its head as sent, and what the parser made of it.
struct WireReply {
    std::string head;  // through the blank line
    int status = 0;
    std::string length;  // the Content-Length field
    std::string body;    // what followed the head as its body
    bool keepAlive = false;
};

// A client's end of one connection, reading exactly what the server sent.
class Wire {
public:
    explicit Wire(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 &&
                     connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Wire() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    bool Connected() const { return connected_; }

    // False once the server has ended the connection.
    bool Send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next reply; a reply to HEAD (`toHead`) has no body, whatever its
    // length says. None when the connection ends or stays silent first.
    std::optional<WireReply> Take(bool toHead) {
        std::size_t end = std::string::npos;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!ReadMore()) {
                return std::nullopt;
            }
        }
        WireReply reply;
        reply.head = pending_.substr(0, end + 4);
        http::response_parser<http::string_body> parser;
        parser.skip(toHead);
        parser.eager(true);
        for (;;) {
            boost::beast::error_code ec;
            const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
            pending_.erase(0, used);
            if (parser.is_done()) {
                break;
            }
            if (ec && ec != http::error::need_more) {
                return std::nullopt;
            }
            if (!ReadMore()) {
                return std::nullopt;
            }
        }
        const auto& message = parser.get();
        reply.status = static_cast<int>(message.result_int());
        reply.length = std::string(message[http::field::content_length]);
        reply.body = message.body();
        reply.keepAlive = message.keep_alive();
        return reply;
    }

    // Everything the server sends from here until it ends the connection.
    std::string Rest() {
        while (ReadMore()) {
        }
        return std::exchange(pending_, std::string());
    }

private:
    bool ReadMore() {
        const auto deadline = Clock::now() + kWireTimeout;
        pollfd ready = {fd_, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char bytes[4096];
        const ssize_t n = recv(fd_, bytes, sizeof bytes, 0);
        if (n <= 0) {
            return false;
        }
        pending_.append(bytes, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    std::string pending_;
};

class WireFraming : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        static const APIEntry kTable[] = {{"T", 1, "echo", EchoesParams},
                                          {nullptr, 0, nullptr, nullptr}};
        std::string error;
        ASSERT_TRUE(registry_.Bind(kTable, "test", &error)) << error;
        orvahost::HttpServer::Settings settings;
        settings.token = kToken;
        ASSERT_TRUE(server_.Start(registry_, settings, &error)) << error;
    }
    void TearDown() override { server_.Stop(); }
    int Port() const { return server_.Port(); }
    std::string Self() const { return "Host: 127.0.0.1:" + std::to_string(Port()) + "\r\n"; }
    std::string Bearer() const { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }
    // An echo of `n` with the token; `more` ends the head.
    std::string Get(int n, const std::string& more = "") const {
        return "GET " + std::string(kEcho) + std::to_string(n) + " HTTP/1.1\r\n" + Self() +
               Bearer() + more + "\r\n";
    }
    bool Logged(const std::string& fragment) const { return server_.Logged(fragment); }

    orvahost::Registry registry_;
    zeftest::InProcessServer server_;
};

// How a case's requests reach the server: each after the previous reply,
// all in one write (the head then parsed from what is buffered), or with
// the case's head cut in two writes.
enum class Sending { kInTurn, kPipelined, kCut };
const Sending kSendings[] = {Sending::kInTurn, Sending::kPipelined, Sending::kCut};
const char* Named(Sending sending) {
    return sending == Sending::kInTurn      ? "in turn"
           : sending == Sending::kPipelined ? "pipelined"
                                            : "cut";
}

// A HEAD gets the head a GET (or, where GET is the answer's method, the
// method that gets the same answer) gets, byte for byte, Content-Length
// included, and no body: the request after it is read and answered right.
TEST_F(WireFraming, AReplyToHeadIsItsHeadAlone) {
    struct Case {
        const char* label;
        std::string twin;  // the method whose reply's head the HEAD's must be
        std::string rest;  // the request line after the method, and the head
        int status;
        std::string body;  // the twin's
    };
    const std::string api = std::string(" ") + kEcho + "1 HTTP/1.1\r\n";
    const Case kCases[] = {
        // The methods served are GET and POST: their list, in a head.
        {"Api", "DELETE", api + Self() + Bearer() + "\r\n", 405, ErrorEnvelope(103)},
        {"ApiWithoutToken", "DELETE", api + Self() + "\r\n", 405, ErrorEnvelope(103)},
        {"Page", "DELETE", " / HTTP/1.1\r\n" + Self() + "\r\n", 405,
         "The page is read with GET.\n"},
        // Refusals written as an envelope's head and body at once.
        {"NothingThere", "GET", " /nothing HTTP/1.1\r\n" + Self() + "\r\n", 404,
         ErrorEnvelope(102)},
        {"ForeignHost", "GET", api + "Host: elsewhere.example\r\n" + Bearer() + "\r\n", 403,
         ErrorEnvelope(105)},
    };
    for (const Case& c : kCases) {
        Wire twin(Port());
        ASSERT_TRUE(twin.Send(c.twin + c.rest));
        const std::optional<WireReply> expected = twin.Take(false);
        ASSERT_TRUE(expected.has_value()) << c.label;
        ASSERT_EQ(expected->status, c.status) << c.label;
        ASSERT_EQ(expected->body, c.body) << c.label;
        ASSERT_EQ(expected->length, std::to_string(c.body.size())) << c.label;
        for (const Sending sending : kSendings) {
            const std::string label = std::string(c.label) + ", " + Named(sending);
            Wire wire(Port());
            const std::string head = "HEAD" + c.rest;
            const std::string last = Get(3, "Connection: close\r\n");
            if (sending == Sending::kPipelined) {
                ASSERT_TRUE(wire.Send(Get(1) + head + last)) << label;
            } else {
                ASSERT_TRUE(wire.Send(Get(1))) << label;
                ASSERT_EQ(wire.Take(false).value_or(WireReply()).body, Echoed(1)) << label;
                if (sending == Sending::kCut) {
                    ASSERT_TRUE(wire.Send(head.substr(0, head.size() / 2))) << label;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    ASSERT_TRUE(wire.Send(head.substr(head.size() / 2))) << label;
                } else {
                    ASSERT_TRUE(wire.Send(head)) << label;
                }
            }
            if (sending == Sending::kPipelined) {
                ASSERT_EQ(wire.Take(false).value_or(WireReply()).body, Echoed(1)) << label;
            }
            const std::optional<WireReply> reply = wire.Take(true);
            ASSERT_TRUE(reply.has_value()) << label;
            EXPECT_EQ(reply->head, expected->head) << label;
            EXPECT_TRUE(reply->keepAlive) << label;
            if (sending != Sending::kPipelined) {
                ASSERT_TRUE(wire.Send(last)) << label;
            }
            // The next bytes are the next reply's, whole, and nothing after.
            const std::string rest = wire.Rest();
            EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << label << ":\n" << rest;
            const std::size_t body = rest.find("\r\n\r\n");
            EXPECT_EQ(body == std::string::npos ? "" : rest.substr(body + 4), Echoed(3)) << label;
        }
    }
}

// A head that one reader could take one way and another reader another is
// refused with 400 and its connection ended: a field folded over lines
// (RFC 9112 5.2), a length that is a list. What was sent behind it is never
// answered; the same fields written plainly are served.
TEST_F(WireFraming, AHeadReadTwoWaysIsRefusedAndEndsItsConnection) {
    const std::string post = "POST /api HTTP/1.1\r\n";
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string fields = "api=T&version=1&method=echo&n=2";
    const std::string length = std::to_string(fields.size());
    const auto chunk = [](const std::string& data) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", data.size());
        return std::string(size) + "\r\n" + data + "\r\n";
    };
    const std::string chunked = chunk(fields.substr(0, 3)) + chunk(fields.substr(3)) + "0\r\n\r\n";
    const std::string bearer = std::string("Bearer ") + kToken;
    struct Case {
        const char* label;
        std::string request;
        std::string problem;  // the log's reason; empty: served, 200
    };
    const Case kCases[] = {
        {"FoldInAField", Get(2, "X-Note: one\r\n two\r\n"), "folded over lines"},
        {"FoldWithATab", Get(2, "X-Note: one\r\n\ttwo\r\n"), "folded over lines"},
        {"FoldAfterAnEmptyValue", Get(2, "X-Note:\r\n two\r\n"), "folded over lines"},
        {"FoldAsTheLastField", Get(2, "X-Note: one\r\n \r\n"), "folded over lines"},
        // Joined, the token would be presented.
        {"FoldInTheToken",
         "GET " + std::string(kEcho) + "2 HTTP/1.1\r\n" + Self() + "Authorization: Bearer\r\n " +
             kToken + "\r\n\r\n",
         "folded over lines"},
        {"FoldInTheCoding",
         post + Self() + Bearer() + form + "Transfer-Encoding:\r\n chunked\r\n\r\n" + chunked,
         "folded over lines"},
        {"FoldInACodingList",
         post + Self() + Bearer() + form + "Transfer-Encoding: gzip,\r\n chunked\r\n\r\n" + chunked,
         "folded over lines"},
        {"FoldInTheLength",
         post + Self() + Bearer() + form + "Content-Length:\r\n " + length + "\r\n\r\n" + fields,
         "folded over lines"},
        {"FoldInAHead", "HEAD / HTTP/1.1\r\n" + Self() + "X-Note: one\r\n two\r\n\r\n",
         "folded over lines"},
        {"LengthList",
         post + Self() + Bearer() + form + "Content-Length: " + length + ", " + length +
             "\r\n\r\n" + fields,
         "Content-Length is not one number"},
        {"LengthListWithoutBlank",
         post + Self() + Bearer() + form + "Content-Length: " + length + "," + length + "\r\n\r\n" +
             fields,
         "Content-Length is not one number"},
        {"LengthListWithoutToken",
         post + Self() + form + "Content-Length: " + length + ", " + length + "\r\n\r\n" + fields,
         "Content-Length is not one number"},
        // Blanks inside a value and a plain length are no doubt at all.
        {"BlanksInAValue", Get(2, "X-Note: one \t two\r\n"), ""},
        {"PlainLength",
         post + Self() + Bearer() + form + "Content-Length: " + length + "\r\n\r\n" + fields, ""},
        {"PlainCoding",
         post + Self() + Bearer() + form + "Transfer-Encoding: chunked\r\n\r\n" + chunked, ""},
    };
    for (const Case& c : kCases) {
        const bool toHead = c.request.rfind("HEAD", 0) == 0;
        for (const Sending sending : kSendings) {
            const std::string label = std::string(c.label) + ", " + Named(sending);
            Wire wire(Port());
            const std::string last = Get(3, "Connection: close\r\n");
            if (sending == Sending::kPipelined) {
                ASSERT_TRUE(wire.Send(Get(1) + c.request + last)) << label;
            } else {
                ASSERT_TRUE(wire.Send(Get(1))) << label;
                ASSERT_EQ(wire.Take(false).value_or(WireReply()).body, Echoed(1)) << label;
                if (sending == Sending::kCut) {
                    const std::size_t cut = c.request.find("\r\n") + 3;
                    ASSERT_TRUE(wire.Send(c.request.substr(0, cut))) << label;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    ASSERT_TRUE(wire.Send(c.request.substr(cut))) << label;
                } else {
                    ASSERT_TRUE(wire.Send(c.request)) << label;
                }
            }
            if (sending == Sending::kPipelined) {
                ASSERT_EQ(wire.Take(false).value_or(WireReply()).body, Echoed(1)) << label;
            }
            const std::optional<WireReply> reply = wire.Take(toHead);
            ASSERT_TRUE(reply.has_value()) << label;
            if (c.problem.empty()) {
                EXPECT_EQ(reply->status, 200) << label;
                EXPECT_EQ(reply->body, Echoed(2)) << label;
                EXPECT_TRUE(reply->keepAlive) << label;
                if (sending != Sending::kPipelined) {
                    ASSERT_TRUE(wire.Send(last)) << label;
                }
                const std::string rest = wire.Rest();
                EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << label << ":\n" << rest;
                EXPECT_EQ(rest.substr(rest.size() - Echoed(3).size()), Echoed(3)) << label;
                continue;
            }
            EXPECT_EQ(reply->status, 400) << label;
            EXPECT_EQ(reply->length, std::to_string(ErrorEnvelope(120).size())) << label;
            EXPECT_EQ(reply->body, toHead ? "" : ErrorEnvelope(120)) << label;
            EXPECT_FALSE(reply->keepAlive) << label;
            if (sending != Sending::kPipelined) {
                wire.Send(last);  // the server may have ended the connection
            }
            EXPECT_EQ(wire.Rest(), "") << label << ": nothing after the refusal";
        }
    }
    // Each for its own reason, not as a request the parser could not read.
    TearDown();
    for (const Case& c : kCases) {
        EXPECT_TRUE(c.problem.empty() || (Logged("status=400 code=120 ") && Logged(c.problem)))
            << c.label;
    }
}

}  // namespace
