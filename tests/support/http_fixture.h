#pragma once

// The host's serving mode over real sockets, as the HTTP tests meet it: the
// zefhost program on a free loopback port, stopped by signal, and the server
// class in this process on tables of our own, for the replies the module
// never makes and for limits set short. Requests are written as raw bytes,
// so that a test says exactly what goes over the wire.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "host/host.h"
#include "host/http_server.h"
#include "tests/support/gate.h"
#include "tests/support/host_process.h"
#include "tests/support/module_fixture.h"

namespace zeftest {

using Clock = std::chrono::steady_clock;

constexpr char kLoopback[] = "127.0.0.1";
constexpr char kTestToken[] = "test-token-0123456789abcdef";
// Generous: sanitizer builds answer several times slower.
constexpr auto kClientTimeout = std::chrono::seconds(20);

constexpr char kQuery[] = "/api?api=ORVA.ZEF.Server&version=1&method=";
constexpr char kDisabled[] = R"({"success":true,"data":{"enable":false,"is_multi_client":true}})";
constexpr char kEnabledIdle[] =
    R"({"success":true,"data":{"enable":true,"is_multi_client":true,"status":"idle"}})";
constexpr char kDone[] = R"({"success":true,"data":null})";

std::string ErrorEnvelope(int code);

// A test that writes to a connection the server already closed must see an
// error, not die of SIGPIPE.
void IgnoreSigpipe();

// ---- a raw HTTP client --------------------------------------------------------

struct Reply {
    int status = -1;  // -1: no reply came
    std::string body;
    std::string type;
    std::string authenticate;
    std::string allow;
    std::string cors;
    std::string location;
    std::string setCookie;
    std::string retryAfter;
    bool keepAlive = false;
};

// One connection; writes bytes as given and reads replies one by one, each
// step bounded in time.
class Connection {
public:
    explicit Connection(int port);
    bool Connected() const { return connected_; }

    bool Send(const std::string& bytes);
    Reply Read();
    Reply Exchange(const std::string& bytes);
    // True when the server has closed the connection (a read ends) within
    // the client's timeout.
    bool ClosedByServer();
    // Without waiting: false while the server keeps the connection open
    // and has sent nothing.
    bool EndedOrSentSomething();

private:
    void Run();

    boost::asio::io_context io_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    bool connected_ = false;
};

struct Head {
    std::string token;  // empty: no Authorization header
    std::string host;   // empty: 127.0.0.1:PORT
    std::string extra;  // further header lines, each ending in \r\n
};

std::string RequestBytes(const std::string& method, const std::string& target, int port,
                         const Head& head, const std::string& body = "");

// ---- the program --------------------------------------------------------------

// zefhost on the test's simulated appliance: its root, then `options`.
std::vector<std::string> OnRoot(const TempRoot& root, const std::vector<std::string>& options);

Head Authorized(HostProcess& host);

// TIME PEER METHOD TARGET status=N code=N Nus[: problem]
const std::regex& RequestLine();
const std::regex& StopLine();

std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& fragment);

class HttpProgram : public ::testing::Test {
protected:
    void SetUp() override { IgnoreSigpipe(); }
    TempRoot root_;
};

// ---- the server class on handlers of our own ----------------------------------

// 6 MiB that no shifted copy of itself matches: each 8 bytes name their
// own place. The "large" method replies with it.
const std::string& LargeText();

// Where the "wait" method's calls wait until the test lets them go on.
Gate& TheGate();

// The thread the latest call of "where" or "failalloc" was made on.
std::atomic<std::thread::id>& CalledOn();

// The server on the table of T v1: echo (the parameters back), twice (two
// replies), throws, refuses (607), wait (at the gate), count (its calls so
// far), failalloc (arms the failure of allocation n on its thread), where
// (records its thread), large (LargeText()).
class HttpInProcess : public ::testing::Test {
protected:
    void SetUp() override;
    void Start();
    void TearDown() override;
    void Restart();
    std::vector<std::string> StoppedLog();
    int Port() const { return server_->Port(); }
    Reply Get(const std::string& target);
    // The reply to a request whose call armed an allocation failure: a bare
    // 503 with Retry-After (true), the connection closed, or the answer
    // when the failure came after it was on its way; the next request is
    // served all the same.
    bool OnlyItsRequestPaid(const Reply& reply, bool reached, const std::string& label);
    // Two calls, one on each connection, that wait at the gate.
    void HoldTwoCalls(Connection* first, Connection* second);
    // Opens the gate: both held calls are answered, and their connections
    // kept for more.
    void ReleaseHeldCalls(Connection* first, Connection* second);

    orvahost::Registry registry_;
    orvahost::HttpServer::Settings settings_;
    std::unique_ptr<orvahost::HttpServer> server_;
    std::thread serving_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

}  // namespace zeftest
