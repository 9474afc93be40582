// How requests are framed on a connection: pipelined requests answered in
// order, heads read however they arrive, bodies whose end is in doubt
// refused with the connection closed, and a large reply written whole to a
// slow reader.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/http_fixture.h"

namespace zeftest {
namespace {

// Requests written back to back on one connection are each answered, in
// order; a set among them runs before the get after it.
TEST_F(HttpProgram, AnswersPipelinedRequestsInOrder) {
    zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.FirstLine();
    const Head ok = Authorized(host);
    const std::string q = kQuery;
    Connection connection(port);
    ASSERT_TRUE(connection.Send(
        RequestBytes("GET", q + "get", port, ok) +
        RequestBytes("POST", "/api", port, ok,
                     "api=ORVA.ZEF.Server&version=1&method=set&enable=true") +
        RequestBytes("GET", q + "nope", port, ok) + RequestBytes("GET", q + "get", port, ok)));
    const std::pair<int, std::string> kExpected[] = {
        {200, kDisabled}, {200, kDone}, {404, ErrorEnvelope(103)}, {200, kEnabledIdle}};
    for (const auto& expected : kExpected) {
        const Reply reply = connection.Read();
        EXPECT_EQ(reply.status, expected.first) << expected.second;
        EXPECT_EQ(reply.body, expected.second);
        EXPECT_TRUE(reply.keepAlive);
    }
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// The framing of a request: anything that leaves doubt about where its body
// ends is refused, and the connection is closed, so that no request can be
// smuggled behind it.
TEST_F(HttpProgram, RefusesAmbiguousFramingAndOversizedRequests) {
    zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0", "--body-limit", "1000"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.FirstLine();
    const std::string head = "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             host.Token() +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    const std::string fields = "api=ORVA.ZEF.Server&version=1&method=get";
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    auto chunk = [](const std::string& data) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", data.size());
        return std::string(size) + "\r\n" + data + "\r\n";
    };
    const std::string smuggled =
        "GET /api?api=ORVA.ZEF.Server&version=1&method=set&enable=true "
        "HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string len = "Content-Length: " + std::to_string(fields.size()) + "\r\n";
    struct Case {
        const char* label;
        std::string bytes;
        int status;
    };
    const Case kCases[] = {
        {"TwoDifferentLengths", head + len + "Content-Length: 5\r\n\r\n" + fields, 400},
        {"ListOfDifferentLengths",
         head + "Content-Length: " + std::to_string(fields.size()) + ", 5\r\n\r\n" + fields, 400},
        {"LengthNotANumber", head + "Content-Length: 4x\r\n\r\n" + fields, 400},
        {"NegativeLength", head + "Content-Length: -1\r\n\r\n" + fields, 400},
        {"LengthThenChunked", head + len + chunked + "\r\n" + chunk(fields) + "0\r\n\r\n", 400},
        {"ChunkedThenLength", head + chunked + len + "\r\n" + chunk(fields) + "0\r\n\r\n", 400},
        {"OtherCodingThenLength", head + "Transfer-Encoding: gzip\r\n" + len + "\r\n" + fields,
         400},
        // Chunked alone is the only coding read: any other, or a list, is
        // not implemented, whatever comes last.
        {"ChunkedNotLast", head + "Transfer-Encoding: chunked, gzip\r\n\r\n" + fields, 501},
        {"GzipThenChunked",
         head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk(fields) + "0\r\n\r\n", 501},
        {"UnknownThenChunked",
         head + "Transfer-Encoding: foo, chunked\r\n\r\n" + chunk(fields) + "0\r\n\r\n", 501},
        {"ChunkedWithParameter",
         head + "Transfer-Encoding: chunked;q=1\r\n\r\n" + chunk(fields) + "0\r\n\r\n", 501},
        {"ChunkedTwiceInAList",
         head + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunk(fields) + "0\r\n\r\n", 501},
        // Refused by the parser already, as a framing it cannot read.
        {"ChunkedInTwoFields", head + chunked + chunked + "\r\n" + chunk(fields) + "0\r\n\r\n",
         400},
        {"OtherCodingAlone", head + "Transfer-Encoding: identity\r\n\r\n" + fields, 501},
        // A request that would be answered if its chunks were read.
        {"ChunkedInHttp10",
         "POST /api HTTP/1.0" + head.substr(head.find("\r\n")) + chunked + "\r\n" + chunk(fields) +
             "0\r\n\r\n",
         400},
        {"BadChunkSize", head + chunked + "\r\nzz\r\n" + fields + "\r\n0\r\n\r\n", 400},
        {"NotHttp", "HELLO\r\n\r\n", 400},
        // Over the limit: at once from the length, before any body is sent.
        {"LengthOverLimit", head + "Content-Length: 1001\r\n\r\n", 413},
        // As soon as the chunks pass it.
        {"ChunksOverLimit",
         head + chunked + "\r\n" + chunk(std::string(600, 'a')) + chunk(std::string(600, 'a')),
         413},
        {"HeadOverLimit",
         "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " +
             std::string(orvahost::kHttpHeadLimit, 'p') + "\r\n\r\n",
         431},
    };
    for (const Case& c : kCases) {
        Connection connection(port);
        const Reply reply = connection.Exchange(c.bytes + smuggled);
        EXPECT_EQ(reply.status, c.status) << c.label;
        EXPECT_EQ(reply.body, ErrorEnvelope(120)) << c.label;
        EXPECT_FALSE(reply.keepAlive) << c.label;
        EXPECT_TRUE(connection.ClosedByServer()) << c.label;
    }

    // A field that must be single, given twice, is refused at the head,
    // with or without the token: the body announced is never waited for.
    const std::string bare = "POST /api HTTP/1.1\r\n";
    const std::string self = "Host: 127.0.0.1\r\n";
    const std::string bearer = "Authorization: Bearer " + host.Token() + "\r\n";
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string pending = "Content-Length: 500\r\n";
    const Case kRepeats[] = {
        {"Hosts", bare + self + self + bearer + form + pending + "\r\n", 400},
        {"HostsWithoutToken", bare + self + self + form + pending + "\r\n", 400},
        {"Origins",
         bare + self + bearer + "Origin: http://127.0.0.1\r\nOrigin: http://127.0.0.1\r\n" + form +
             pending + "\r\n",
         400},
        {"Tokens", bare + self + bearer + bearer + form + pending + "\r\n", 400},
        {"Types", bare + self + bearer + form + form + pending + "\r\n", 400},
        {"Lengths", bare + self + bearer + form + pending + pending + "\r\n", 400},
        {"Codings", bare + self + bearer + form + chunked + chunked + "\r\n", 400},
    };
    for (const Case& c : kRepeats) {
        Connection connection(port);
        const Reply reply = connection.Exchange(c.bytes);
        EXPECT_EQ(reply.status, c.status) << c.label;
        EXPECT_EQ(reply.body, ErrorEnvelope(120)) << c.label;
        EXPECT_FALSE(reply.keepAlive) << c.label;
        EXPECT_TRUE(connection.ClosedByServer()) << c.label;
    }

    // Bodies up to the limit are taken, in either framing.
    const std::string padded =
        fields + "&additional=" + std::string(1000 - fields.size() - 12, 'x');
    ASSERT_EQ(padded.size(), 1000u);
    const std::string kAccepted[] = {
        head + "Content-Length: 1000\r\n\r\n" + padded,
        head + chunked + "\r\n" + chunk(padded.substr(0, 400)) + chunk(padded.substr(400)) +
            "0\r\n\r\n",
    };
    for (const std::string& bytes : kAccepted) {
        Connection connection(port);
        const Reply reply = connection.Exchange(bytes);
        EXPECT_EQ(reply.status, 200) << bytes.substr(0, 200);
        EXPECT_EQ(reply.body, kDisabled);
    }
    // Chunked in any case, with blanks around it; trailer fields are read
    // and dropped, never taken for headers.
    const std::string untyped =
        "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + host.Token() + "\r\n";
    const std::string typeField = "Content-Type: application/x-www-form-urlencoded\r\n";
    struct Coded {
        const char* label;
        std::string bytes;
        int status;
        std::string envelope;
    };
    const Coded kCoded[] = {
        {"UpperCase", head + "Transfer-Encoding: CHUNKED\r\n\r\n" + chunk(fields) + "0\r\n\r\n",
         200, kDisabled},
        {"Blanks", head + "Transfer-Encoding:  chunked \r\n\r\n" + chunk(fields) + "0\r\n\r\n", 200,
         kDisabled},
        {"TrailerIgnored", head + chunked + "\r\n" + chunk(fields) + "0\r\nX-Note: 1\r\n\r\n", 200,
         kDisabled},
        // A body's type must come with the head: one in the trailer does
        // not make the body a form.
        {"TypeOnlyInTrailer",
         untyped + chunked + "\r\n" + chunk(fields) + "0\r\n" + typeField + "\r\n", 400,
         ErrorEnvelope(120)},
    };
    for (const Coded& c : kCoded) {
        Connection connection(port);
        const Reply reply = connection.Exchange(c.bytes);
        EXPECT_EQ(reply.status, c.status) << c.label;
        EXPECT_EQ(reply.body, c.envelope) << c.label;
    }
    // None of the smuggled sets ran.
    Connection check(port);
    EXPECT_EQ(
        check.Exchange(RequestBytes("GET", std::string(kQuery) + "get", port, Authorized(host)))
            .body,
        kDisabled);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    const std::vector<std::string> lines = host.ErrLines();
    EXPECT_EQ(CountContaining(lines, "body over the limit of 1000 bytes"), 2u);
}

// However a head is cut on its way, and whatever its size against the reads
// the server makes, it is read whole; so is a pipelined head after it, and
// the next one after the connection has waited idle.
TEST_F(HttpInProcess, ReadsEveryHeadHoweverItArrives) {
    Start();
    const auto request = [this](std::size_t size, int n) {
        const std::string target = "/api?api=T&version=1&method=echo&n=" + std::to_string(n);
        const std::size_t bare =
            RequestBytes("GET", target, Port(), Head{kTestToken, "", ""}).size();
        const std::string pad = "X-Pad: \r\n";
        std::string extra;
        if (size >= bare + pad.size()) {
            extra = "X-Pad: " + std::string(size - bare - pad.size(), 'p') + "\r\n";
        }
        return RequestBytes("GET", target, Port(), Head{kTestToken, "", extra});
    };
    const auto body = [](int n) {
        return R"({"success":true,"data":{"n":)" + std::to_string(n) + "}}";
    };
    struct Case {
        std::size_t size;
        std::vector<std::size_t> cuts;  // where the head is split, each piece sent apart
        bool pipelined;                 // a second request follows in the same send
    };
    const Case cases[] = {
        {0, {}, false},           {0, {1}, false},     {0, {20, 40}, false}, {255, {}, false},
        {256, {}, false},         {257, {}, false},    {257, {256}, false},  {300, {255}, false},
        {300, {256}, false},      {300, {257}, false}, {511, {}, false},     {512, {}, false},
        {513, {}, false},         {513, {512}, false}, {4000, {}, false},    {4000, {256}, false},
        {4000, {1, 2000}, false}, {256, {}, true},     {300, {}, true},      {4000, {}, true},
    };
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.size) + (c.cuts.empty() ? "" : " cut") +
                                  (c.pipelined ? " pipelined" : "");
        Connection connection(Port());
        const std::string head = request(c.size, 1);
        ASSERT_TRUE(c.size == 0 || head.size() == c.size) << label << ": " << head.size();
        std::size_t from = 0;
        for (const std::size_t cut : c.cuts) {
            ASSERT_TRUE(connection.Send(head.substr(from, cut - from))) << label;
            from = cut;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(connection.Send(head.substr(from) + (c.pipelined ? request(0, 2) : "")))
            << label;
        Reply reply = connection.Read();
        EXPECT_EQ(reply.status, 200) << label;
        EXPECT_EQ(reply.body, body(1)) << label;
        if (c.pipelined) {
            EXPECT_EQ(connection.Read().body, body(2)) << label;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reply = connection.Exchange(request(0, 3));
        EXPECT_EQ(reply.body, body(3)) << label << ", after an idle wait";
    }
}

// A reply far larger than what the socket takes at once reaches a client
// that reads it slowly through a small receive buffer whole and in order:
// the part the first write did not take is sent from where it stopped.
TEST_F(HttpInProcess, ALargeReplyReachesASlowReaderWhole) {
    Start();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request =
        RequestBytes("GET", "/api?api=T&version=1&method=large", Port(), Head{kTestToken, "", ""});
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // The server's first write meets a full socket, and the rest is read
    // in small bites.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string envelope = R"({"success":true,"data":")" + LargeText() + R"("})";
    std::string got;
    char buffer[16 * 1024];
    const auto deadline = Clock::now() + kClientTimeout;
    std::size_t expected = std::string::npos;
    while (got.size() != expected && Clock::now() < deadline) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0) {
            continue;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
        const std::size_t headEnd = got.find("\r\n\r\n");
        if (expected == std::string::npos && headEnd != std::string::npos) {
            expected = headEnd + 4 + envelope.size();
        }
    }
    close(fd);
    const std::size_t headEnd = got.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, headEnd);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(envelope.size()) + "\r\n"),
              std::string::npos);
    const std::string body = got.substr(headEnd + 4);
    ASSERT_EQ(body.size(), envelope.size());
    EXPECT_TRUE(body == envelope)
        << "the body differs from byte "
        << std::mismatch(body.begin(), body.end(), envelope.begin()).first - body.begin();
}

}  // namespace
}  // namespace zeftest
