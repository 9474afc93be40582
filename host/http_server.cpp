#include "host/http_server.h"

#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "host/page.h"
#include "host/params.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace orvahost {

namespace {

using Clock = std::chrono::steady_clock;
using HttpRequest = http::request<http::string_body>;

constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr char kFormType[] = "application/x-www-form-urlencoded";
constexpr char kServedMethods[] = "GET, POST";
constexpr char kBearer[] = "Bearer";
constexpr char kBearerPrefix[] = "Bearer ";
constexpr char kHttpScheme[] = "http://";
constexpr char kApiField[] = "api";
constexpr char kVersionField[] = "version";
constexpr char kMethodField[] = "method";
constexpr char kAbsent[] = "-";
constexpr const char* kLoopbackHosts[] = {"localhost", "127.0.0.1", "[::1]"};
constexpr int kHttpVersion = 11;

// Request text in a log line is cut to this many bytes, so that one request
// cannot flood the log.
constexpr std::size_t kLogFieldMax = 64;
// A complete head plus the start of what follows it; the parser takes the
// body out of the buffer as it goes, so the buffer never holds more.
constexpr std::size_t kReadBufferLimit = 2 * kHttpHeadLimit;
// After a reply that ends a connection whose request was not read to its
// end, what the client still sends is read and dropped, within these bounds:
// closing with unread data makes the kernel answer with a reset, which can
// destroy the reply before the client has read it.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainLimit = 1024 * 1024;
constexpr std::size_t kDrainChunk = 16 * 1024;
// Refused connections are logged at most once in this interval, so that a
// flood of them cannot flood the log.
constexpr auto kRefusalLogInterval = std::chrono::seconds(1);
// A failed accept (out of descriptors) is retried after this pause.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How long a stop waits for the requests under way.
constexpr auto kStopGrace = std::chrono::seconds(5);
// Each worker checks its connections' deadlines this many times per the
// shortest timeout, within these bounds.
constexpr int kSweepsPerTimeout = 4;
constexpr std::chrono::milliseconds kMinSweep(10);
constexpr std::chrono::milliseconds kMaxSweep(250);
constexpr long kNanosPerMilli = 1000000;

// Request text made safe for a one-line log: no control bytes, no line breaks,
// bounded length. Spaces are kept only where the text is ours.
std::string Printable(beast::string_view text, bool keepSpaces) {
    std::string out;
    for (const char c : text.substr(0, kLogFieldMax)) {
        const auto byte = static_cast<unsigned char>(c);
        const bool visible = byte > 0x20 && byte < 0x7f;
        out += (visible || (keepSpaces && byte == 0x20)) ? c : '?';
    }
    if (text.size() > kLogFieldMax) {
        out += "...";
    }
    return out.empty() ? kAbsent : out;
}

// Now in UTC as RFC 3339 with milliseconds: 2026-01-31T23:59:59.123Z.
std::string UtcNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / kNanosPerMilli);
    return text;
}

std::string EndpointText(const asio::ip::address& address, int port) {
    const std::string host = address.to_string();
    return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ConstantTimeEquals(beast::string_view given, const std::string& expected) {
    // Runs over the expected text whatever is given, so the time tells
    // nothing about how much of it matched.
    unsigned char differ = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const char g = i < given.size() ? given[i] : '\0';
        differ |= static_cast<unsigned char>(g ^ expected[i]);
    }
    return differ == 0;
}

// What a request gets back, and what its log line says.
struct Answer {
    http::status status = http::status::ok;
    int code = 0;  // envelope code, 0 for success
    std::string envelope;
    std::string target = kAbsent;  // "API vVERSION METHOD" for /api, else the path
    std::string problem;           // why the host made the reply itself
    bool close = false;            // the connection cannot carry another request
    // The control page's replies carry their body in `envelope`, with their
    // type (else an envelope's) and the headers they add.
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
};

Answer Refusal(http::status status, int code, std::string problem) {
    Answer answer;
    answer.status = status;
    answer.code = code;
    answer.envelope = ErrorEnvelope(code);
    answer.problem = std::move(problem);
    return answer;
}

http::status StatusForOutcome(const Outcome& outcome) {
    if (outcome.problem.empty()) {
        return http::status::ok;
    }
    switch (outcome.reply.code) {
        case kErrorNoSuchApi:
        case kErrorVersionNotSupported:
        case kErrorNoSuchMethod:
            return http::status::not_found;
        default:
            return http::status::internal_server_error;
    }
}

// The reply to a request the parser could not take; all of them end the
// connection, since where the next request would start is unknown.
Answer ParseRefusal(const beast::error_code& ec, std::size_t bodyLimit) {
    Answer answer;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        answer = Refusal(http::status::request_header_fields_too_large, kErrorBadParameter,
                         "request head over " + std::to_string(kHttpHeadLimit) + " bytes");
    } else if (ec == http::error::body_limit) {
        answer = Refusal(http::status::payload_too_large, kErrorBadParameter,
                         "body over the limit of " + std::to_string(bodyLimit) + " bytes");
    } else {
        answer = Refusal(http::status::bad_request, kErrorBadParameter,
                         "not a request the server can read: " + ec.message());
    }
    answer.close = true;
    return answer;
}

}  // namespace

std::string MakeToken(std::string* error) {
    unsigned char bytes[kTokenBytes];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error = std::string("cannot read the kernel's random source: ") + std::strerror(errno);
            return std::string();
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += kHex[byte >> 4];
        token += kHex[byte & 0xf];
    }
    return token;
}

bool IsUsableToken(const std::string& token) {
    if (token.size() < kMinTokenLength || token.size() > kMaxTokenLength) {
        return false;
    }
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("-._~+/", c) != nullptr;
    });
}

bool IsLoopbackAddress(const std::string& address) {
    beast::error_code ec;
    const asio::ip::address parsed = asio::ip::make_address(address, ec);
    return !ec && parsed.is_loopback();
}

class Session;

// One thread with its own event loop and the connections it serves; nothing
// in it is shared with another thread but the server's settings.
struct Worker {
    // Before the loop, so that sessions its handlers still hold when it
    // goes find the set they leave.
    std::unordered_set<Session*> sessions;
    asio::io_context io{1};
    asio::steady_timer sweep{io};
};

class HttpServer::Impl {
public:
    Impl(const Registry& registry, LogSink log, Settings settings)
        : registry_(registry),
          log_(std::move(log)),
          settings_(std::move(settings)),
          workers_(MakeWorkers(Threads())),
          acceptor_(workers_.front()->io),
          acceptRetry_(workers_.front()->io) {}

    bool Bind(const std::string& address, int port, std::string* error);
    bool Serve();
    void Stop();

    unsigned Threads() const {
        if (settings_.threads != 0) {
            return settings_.threads;
        }
        return std::max(1u, std::thread::hardware_concurrency());
    }
    int Port() const { return endpoint_.port(); }
    std::string Endpoint() const { return EndpointText(endpoint_.address(), endpoint_.port()); }

    // What the request gets before its body is read, when it is refused at
    // its head: a foreign Host or Origin, a path or method not served, no
    // credential. The one place that routes by path.
    std::optional<Answer> Screen(const HttpRequest& request) const;
    // Whether the request carries the operator's credential: the bearer
    // header, or the page's cookie on a request from the page's own origin.
    bool Authorized(const HttpRequest& request) const;
    // Whether it carries the cookie that the page's token address set.
    bool HasTokenCookie(const HttpRequest& request) const;
    // The control page and its files (host/page.h).
    Answer Page(const HttpRequest& request, const std::string& path) const;
    // The reply to a complete /api request.
    Answer Handle(const HttpRequest& request) const;

    void Log(const std::string& line) const {
        if (log_) {
            log_(UtcNow() + " " + line);
        }
    }
    const Settings& settings() const { return settings_; }
    bool Stopping() const { return stopping_; }
    Clock::time_point StopDeadline() const { return stopDeadline_; }
    void Closed() { --open_; }

private:
    static std::vector<std::unique_ptr<Worker>> MakeWorkers(unsigned count) {
        std::vector<std::unique_ptr<Worker>> workers;
        for (unsigned i = 0; i < count; ++i) {
            workers.push_back(std::make_unique<Worker>());
        }
        return workers;
    }
    void Accept();
    void OnAccept(const beast::error_code& ec, tcp::socket socket, Worker& worker);
    void LogRefusal(const std::string& peer);
    void Sweep(Worker& worker);
    bool HostAllowed(beast::string_view host) const;

    const Registry& registry_;
    LogSink log_;
    Settings settings_;
    tcp::endpoint endpoint_;
    std::string listenHost_;  // the listening address as a Host header names it

    std::atomic<std::size_t> open_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<Clock::time_point> stopDeadline_{Clock::time_point::max()};

    // Only the accept handler touches these; one accept is out at a time.
    std::size_t nextWorker_ = 0;
    Clock::time_point lastRefusalLog_{};
    std::size_t refusedSinceLog_ = 0;

    std::vector<std::unique_ptr<Worker>> workers_;
    // After the workers, so that they go before the loop they run on.
    tcp::acceptor acceptor_;
    asio::steady_timer acceptRetry_;
};

// One connection: reads a request, answers it, and reads the next, each step
// an asynchronous operation on its worker's thread. Its deadline is a time
// that the worker's sweep checks, so that no step arms a timer of its own.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(HttpServer::Impl& server, Worker& worker, tcp::socket socket, std::string peer)
        : server_(server),
          worker_(worker),
          socket_(std::move(socket)),
          buffer_(kReadBufferLimit),
          peer_(std::move(peer)) {}
    ~Session() {
        worker_.sessions.erase(this);
        server_.Closed();
    }

    // On the worker's thread.
    void Start() {
        worker_.sessions.insert(this);
        ReadHead();
    }

    // Ends the connection once the request under way, if any, is answered;
    // on the worker's thread.
    void Shutdown() {
        if (waitingForHead_) {
            Close();
        }
    }

    // Closes the connection when its step is late; on the worker's thread.
    void CheckDeadline(Clock::time_point now) {
        if (now < deadline_) {
            return;
        }
        late_ = true;
        Close();
    }

private:
    void ExpectWithin(std::chrono::milliseconds time) { deadline_ = Clock::now() + time; }

    void ReadHead() {
        if (server_.Stopping()) {
            Close();
            return;
        }
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(kHttpHeadLimit));
        parser_->body_limit(server_.settings().bodyLimit);
        waitingForHead_ = true;
        ExpectWithin(server_.settings().headTimeout);
        http::async_read_header(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
    }

    void OnHead(beast::error_code ec) {
        waitingForHead_ = false;
        deadline_ = Clock::time_point::max();
        started_ = Clock::now();
        if (late_) {
            // An idle kept-alive connection ends silently; a head cut short
            // is worth a line.
            if (buffer_.size() > 0 || parser_->got_some()) {
                LogEvent("closed: the request head did not arrive within " +
                         std::to_string(server_.settings().headTimeout.count()) + " ms");
            }
            return;
        }
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
            Close();
            return;
        }
        if (ec) {
            Reply(ParseRefusal(ec, server_.settings().bodyLimit));
            return;
        }
        const HttpRequest& request = parser_->get();
        // RFC 9112: a request with Transfer-Encoding is chunked last, and
        // never also has a Content-Length.
        if (request.count(http::field::transfer_encoding) != 0 &&
            (!parser_->chunked() || request.count(http::field::content_length) != 0)) {
            Answer answer =
                Refusal(http::status::bad_request, kErrorBadParameter,
                        "Transfer-Encoding that is not chunked, or with Content-Length");
            answer.close = true;
            Reply(std::move(answer));
            return;
        }
        std::optional<Answer> refusal = server_.Screen(request);
        if (refusal) {
            refusal->close = !parser_->is_done();
            Reply(std::move(*refusal));
            return;
        }
        if (parser_->is_done()) {
            Reply(Handled());
            return;
        }
        if (beast::iequals(request[http::field::expect], "100-continue")) {
            auto proceed = std::make_shared<http::response<http::empty_body>>(
                http::status::continue_, kHttpVersion);
            ExpectWithin(server_.settings().writeTimeout);
            http::async_write(
                socket_, *proceed,
                [self = shared_from_this(), proceed](beast::error_code written, std::size_t) {
                    if (written || self->late_) {
                        self->Close();
                        return;
                    }
                    self->ReadBody();
                });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        ExpectWithin(server_.settings().bodyTimeout);
        http::async_read(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
    }

    void OnBody(beast::error_code ec) {
        deadline_ = Clock::time_point::max();
        if (late_) {
            LogEvent("closed: the request body did not arrive within " +
                     std::to_string(server_.settings().bodyTimeout.count()) + " ms");
            return;
        }
        if (ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec == asio::error::bad_descriptor) {
            Close();
            return;
        }
        if (ec) {
            Reply(ParseRefusal(ec, server_.settings().bodyLimit));
            return;
        }
        Reply(Handled());
    }

    // The reply to the complete request. Whatever the host fails at while
    // answering costs this request a 500, not the server its thread.
    Answer Handled() {
        try {
            return server_.Handle(parser_->get());
        } catch (const std::exception& e) {
            Answer answer = Refusal(http::status::internal_server_error, kErrorUnknown,
                                    std::string("the host failed while answering: ") + e.what());
            answer.close = true;
            return answer;
        }
    }

    void Reply(Answer answer) {
        const HttpRequest& request = parser_->get();
        const bool keepAlive =
            !answer.close && !server_.Stopping() && request.keep_alive() && parser_->is_done();
        response_ = {};
        response_.version(kHttpVersion);
        response_.result(answer.status);
        response_.set(http::field::content_type,
                      answer.contentType.empty() ? kJsonType : answer.contentType);
        response_.set(http::field::cache_control, "no-store");
        for (const auto& header : answer.headers) {
            response_.set(header.first, header.second);
        }
        if (answer.status == http::status::unauthorized) {
            response_.set(http::field::www_authenticate, kBearer);
        } else if (answer.status == http::status::method_not_allowed) {
            response_.set(http::field::allow, kServedMethods);
        }
        response_.body() = std::move(answer.envelope);
        response_.keep_alive(keepAlive);
        response_.prepare_payload();

        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count();
        std::string line =
            peer_ + " " + Printable(request.method_string(), false) + " " + answer.target +
            " status=" + std::to_string(static_cast<int>(answer.status)) +
            " code=" + std::to_string(answer.code) + " " + std::to_string(micros) + "us";
        if (!answer.problem.empty()) {
            line += ": " + Printable(answer.problem, true);
        }
        server_.Log(line);

        ExpectWithin(server_.settings().writeTimeout);
        http::async_write(
            socket_, response_,
            [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                self->OnWritten(ec, keepAlive);
            });
    }

    void OnWritten(beast::error_code ec, bool keepAlive) {
        deadline_ = Clock::time_point::max();
        if (ec || late_) {
            Close();
            return;
        }
        if (keepAlive) {
            ReadHead();
            return;
        }
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        if (parser_->is_done()) {
            Close();
            return;
        }
        drain_ = std::make_unique<char[]>(kDrainChunk);
        drained_ = 0;
        ExpectWithin(kDrainTime);
        Drain();
    }

    void Drain() {
        socket_.async_read_some(asio::buffer(drain_.get(), kDrainChunk),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ >= kDrainLimit) {
                                        self->Close();
                                        return;
                                    }
                                    self->Drain();
                                });
    }

    void Close() {
        deadline_ = Clock::time_point::max();
        beast::error_code ignored;
        socket_.close(ignored);
    }

    void LogEvent(const std::string& what) { server_.Log(peer_ + " " + what); }

    HttpServer::Impl& server_;
    Worker& worker_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    std::string peer_;
    Clock::time_point started_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool waitingForHead_ = false;
    bool late_ = false;
    std::unique_ptr<char[]> drain_;
    std::size_t drained_ = 0;
};

bool HttpServer::Impl::Bind(const std::string& address, int port, std::string* error) {
    beast::error_code ec;
    const asio::ip::address parsed = asio::ip::make_address(address, ec);
    if (ec) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": not an IP address";
        return false;
    }
    if (port < 0 || port > UINT16_MAX) {
        *error = "port " + std::to_string(port) + " is out of range";
        return false;
    }
    const tcp::endpoint wanted(parsed, static_cast<unsigned short>(port));
    auto fail = [&](const beast::error_code& why) {
        *error = "cannot listen on " + EndpointText(parsed, port) + ": " + why.message();
        acceptor_.close(ec);
        return false;
    };
    acceptor_.open(wanted.protocol(), ec);
    if (ec) {
        return fail(ec);
    }
    // Reuse of a port in TIME_WAIT only; never shared with a live listener.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(wanted, ec);
    if (ec) {
        return fail(ec);
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return fail(ec);
    }
    endpoint_ = acceptor_.local_endpoint(ec);
    if (ec) {
        return fail(ec);
    }
    const std::string host = parsed.to_string();
    listenHost_ = parsed.is_v6() ? "[" + host + "]" : host;
    return true;
}

bool HttpServer::Impl::Serve() {
    if (!acceptor_.is_open()) {
        return false;
    }
    Accept();
    for (const auto& worker : workers_) {
        Sweep(*worker);
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < workers_.size(); ++i) {
        threads.emplace_back([this, i] { workers_[i]->io.run(); });
    }
    workers_.front()->io.run();
    for (std::thread& thread : threads) {
        thread.join();
    }
    return true;
}

void HttpServer::Impl::Stop() {
    if (stopping_.exchange(true)) {
        return;
    }
    stopDeadline_ = Clock::now() + kStopGrace;
    asio::post(workers_.front()->io, [this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
        acceptRetry_.cancel();
    });
    for (const auto& worker : workers_) {
        asio::post(worker->io, [&worker = *worker] {
            // A copy: a close may end a session, which leaves the set.
            const std::vector<Session*> open(worker.sessions.begin(), worker.sessions.end());
            for (Session* session : open) {
                session->Shutdown();
            }
        });
    }
}

// Every so often on each worker: closes the connections whose step is late,
// and once stopping, ends the worker's loop when its connections are gone.
void HttpServer::Impl::Sweep(Worker& worker) {
    const Clock::time_point now = Clock::now();
    const bool giveUp = stopping_ && now >= stopDeadline_.load();
    const std::vector<Session*> open(worker.sessions.begin(), worker.sessions.end());
    for (Session* session : open) {
        session->CheckDeadline(giveUp ? Clock::time_point::max() : now);
    }
    if (stopping_ && worker.sessions.empty()) {
        return;
    }
    const auto shortest =
        std::min({settings_.headTimeout, settings_.bodyTimeout, settings_.writeTimeout,
                  std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime)});
    worker.sweep.expires_after(std::clamp(shortest / kSweepsPerTimeout, kMinSweep, kMaxSweep));
    worker.sweep.async_wait([this, &worker](const beast::error_code& ec) {
        if (!ec) {
            Sweep(worker);
        }
    });
}

void HttpServer::Impl::Accept() {
    Worker& worker = *workers_[nextWorker_];
    nextWorker_ = (nextWorker_ + 1) % workers_.size();
    acceptor_.async_accept(worker.io,
                           [this, &worker](const beast::error_code& ec, tcp::socket socket) {
                               OnAccept(ec, std::move(socket), worker);
                           });
}

void HttpServer::Impl::OnAccept(const beast::error_code& ec, tcp::socket socket, Worker& worker) {
    if (stopping_ || ec == asio::error::operation_aborted) {
        return;
    }
    if (ec) {
        // Out of descriptors, most likely: the pending connection stays in
        // the backlog until one is free again.
        Log("- accept failed: " + ec.message());
        acceptRetry_.expires_after(kAcceptRetry);
        acceptRetry_.async_wait([this](const beast::error_code& waited) {
            if (!waited) {
                Accept();
            }
        });
        return;
    }
    beast::error_code peerError;
    const tcp::endpoint remote = socket.remote_endpoint(peerError);
    const std::string peer =
        peerError ? std::string(kAbsent) : EndpointText(remote.address(), remote.port());
    if (++open_ > settings_.maxConnections) {
        --open_;
        beast::error_code ignored;
        socket.close(ignored);
        LogRefusal(peer);
    } else {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto session = std::make_shared<Session>(*this, worker, std::move(socket), peer);
        asio::post(worker.io, [session] { session->Start(); });
    }
    Accept();
}

void HttpServer::Impl::LogRefusal(const std::string& peer) {
    ++refusedSinceLog_;
    const Clock::time_point now = Clock::now();
    if (now - lastRefusalLog_ < kRefusalLogInterval) {
        return;
    }
    Log(peer + " connection refused: " + std::to_string(settings_.maxConnections) +
        " connections open, the limit (" + std::to_string(refusedSinceLog_) +
        " refused since the last such line)");
    lastRefusalLog_ = now;
    refusedSinceLog_ = 0;
}

bool HttpServer::Impl::HostAllowed(beast::string_view host) const {
    // NAME, NAME:PORT, [V6] or [V6]:PORT; a port must be ours.
    beast::string_view name = host;
    beast::string_view port;
    const std::size_t close = host.rfind(']');
    const std::size_t colon = host.rfind(':');
    if (colon != beast::string_view::npos && (close == beast::string_view::npos || colon > close)) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        if (port != std::to_string(Port())) {
            return false;
        }
    }
    if (name.empty()) {
        return false;
    }
    if (beast::iequals(name, listenHost_)) {
        return true;
    }
    for (const char* loopback : kLoopbackHosts) {
        if (beast::iequals(name, loopback)) {
            return true;
        }
    }
    for (const std::string& allowed : settings_.allowedHosts) {
        if (beast::iequals(name, allowed)) {
            return true;
        }
    }
    return false;
}

bool HttpServer::Impl::Authorized(const HttpRequest& request) const {
    if (settings_.token.empty()) {
        return true;
    }
    const beast::string_view given = request[http::field::authorization];
    const beast::string_view prefix(kBearerPrefix);
    if (given.size() >= prefix.size() && beast::iequals(given.substr(0, prefix.size()), prefix)) {
        return ConstantTimeEquals(given.substr(prefix.size()), settings_.token);
    }
    // A browser sends the cookie with every request to this host name,
    // also those that a page on another port starts (cookies do not tell
    // ports apart), and a form or an image names no origin at all. So the
    // cookie counts only where the request names one, and Screen() has
    // refused every origin but this server's.
    return request.count(http::field::origin) != 0 && HasTokenCookie(request);
}

bool HttpServer::Impl::HasTokenCookie(const HttpRequest& request) const {
    const std::string cookie =
        CookieValue(std::string(request[http::field::cookie]), TokenCookieName(Port()));
    return !settings_.token.empty() && !cookie.empty() &&
           ConstantTimeEquals(cookie, settings_.token);
}

Answer HttpServer::Impl::Page(const HttpRequest& request, const std::string& path) const {
    const beast::string_view target = request.target();
    const std::size_t question = target.find('?');
    PageRequest page;
    page.method = std::string(request.method_string());
    page.path = path;
    if (question != beast::string_view::npos) {
        page.query = std::string(target.substr(question + 1));
    }
    const std::string token = QueryToken(page.query);
    page.tokenAccepted =
        !settings_.token.empty() && !token.empty() && ConstantTimeEquals(token, settings_.token);
    // Reading the page changes nothing, and no other origin can read it: a
    // navigation to it with the cookie alone is let in.
    page.authorized = Authorized(request) || HasTokenCookie(request);
    PageReply reply = AnswerPage(page, settings_.token, TokenCookieName(Port()));

    Answer answer;
    answer.status = static_cast<http::status>(reply.status);
    answer.target = Printable(path, false);
    answer.envelope = std::move(reply.body);
    answer.contentType = std::move(reply.contentType);
    answer.headers = std::move(reply.headers);
    if (answer.status == http::status::unauthorized) {
        answer.code = kErrorNotPermitted;
        answer.problem = "the page needs the token address printed at start";
    }
    return answer;
}

std::optional<Answer> HttpServer::Impl::Screen(const HttpRequest& request) const {
    const beast::string_view target = request.target();
    const beast::string_view path = target.substr(0, target.find('?'));
    // A page from elsewhere that a name was rebound for sends that name.
    if (request.count(http::field::host) != 1 || !HostAllowed(request[http::field::host])) {
        Answer answer = Refusal(
            http::status::forbidden, kErrorNotPermitted,
            "Host " + std::string(request[http::field::host]) + " is not a name of this server");
        answer.target = Printable(path, false);
        return answer;
    }
    const bool foreignOrigin =
        request.count(http::field::origin) != 0 &&
        !beast::iequals(request[http::field::origin],
                        kHttpScheme + std::string(request[http::field::host]));
    const bool pagePath = IsPagePath(std::string(path));
    if (pagePath && !foreignOrigin) {
        return Page(request, std::string(path));
    }
    if (path != kApiPath && path != kMethodsPath && !pagePath) {
        Answer answer = Refusal(http::status::not_found, kErrorNoSuchApi,
                                std::string("no API is served there; use ") + kApiPath);
        answer.target = Printable(path, false);
        return answer;
    }
    std::optional<Answer> refusal;
    if (request.method() != http::verb::get && request.method() != http::verb::post) {
        // A preflight too: no other origin is ever let in.
        refusal = Refusal(http::status::method_not_allowed, kErrorNoSuchMethod,
                          "HTTP method not served; use GET or POST");
    } else if (foreignOrigin) {
        refusal = Refusal(
            http::status::forbidden, kErrorNotPermitted,
            "Origin " + std::string(request[http::field::origin]) + " is not this server's");
    } else if (!Authorized(request)) {
        refusal = Refusal(http::status::unauthorized, kErrorNotPermitted,
                          "no valid token (Authorization: Bearer TOKEN)");
    }
    if (refusal) {
        refusal->target = Printable(path, false);
    }
    return refusal;
}

Answer HttpServer::Impl::Handle(const HttpRequest& request) const {
    const beast::string_view target = request.target();
    const std::size_t question = target.find('?');
    if (target.substr(0, question) == kMethodsPath) {
        Reply list;
        list.success = true;
        list.data = MethodList(registry_);
        Answer answer;
        answer.target = kMethodsPath;
        answer.envelope = Envelope(list);
        return answer;
    }
    Fields fields;
    std::string problem;
    if (question != beast::string_view::npos &&
        !DecodeForm(std::string(target.substr(question + 1)), &fields, &problem)) {
        return Refusal(http::status::bad_request, kErrorBadParameter, problem);
    }
    const std::string& body = request.body();
    if (!body.empty()) {
        const beast::string_view type = request[http::field::content_type];
        const beast::string_view form(kFormType);
        if (request.method() != http::verb::post ||
            !beast::iequals(type.substr(0, form.size()), form)) {
            return Refusal(http::status::bad_request, kErrorBadParameter,
                           std::string("a body must be ") + kFormType);
        }
        if (!DecodeForm(body, &fields, &problem)) {
            return Refusal(http::status::bad_request, kErrorBadParameter, problem);
        }
    }

    const std::string* api = nullptr;
    const std::string* versionText = nullptr;
    const std::string* method = nullptr;
    std::set<beast::string_view> seen;
    const std::string* repeated = nullptr;
    bool unnamed = false;
    for (const auto& field : fields) {
        if (!seen.insert(field.first).second && repeated == nullptr) {
            repeated = &field.first;
        }
        unnamed = unnamed || field.first.empty();
        if (field.first == kApiField) {
            api = &field.second;
        } else if (field.first == kVersionField) {
            versionText = &field.second;
        } else if (field.first == kMethodField) {
            method = &field.second;
        }
    }
    auto named = [](const std::string* text) { return Printable(text ? *text : "", false); };
    const std::string named_target = named(api) + " v" + named(versionText) + " " + named(method);
    auto refuse = [&](int code, std::string why) {
        Answer answer = Refusal(http::status::bad_request, code, std::move(why));
        answer.target = named_target;
        return answer;
    };
    if (repeated != nullptr) {
        return refuse(kErrorBadParameter, "field " + *repeated + " given more than once");
    }
    if (unnamed) {
        return refuse(kErrorBadParameter, "a field has no name");
    }
    if (api == nullptr || versionText == nullptr || method == nullptr) {
        return refuse(kErrorBadParameter, "a request needs the fields api, version and method");
    }
    int version = 0;
    if (!ParseVersion(*versionText, &version)) {
        return refuse(kErrorVersionNotSupported, "version is not a number");
    }
    Request call;
    for (const auto& field : fields) {
        if (&field.second != api && &field.second != versionText && &field.second != method) {
            call.Set(field.first, FieldValue(field.second));
        }
    }
    const Outcome outcome = registry_.Dispatch(*api, version, *method, call);
    Answer answer;
    answer.target = named_target;
    answer.status = StatusForOutcome(outcome);
    answer.code = outcome.reply.success ? 0 : outcome.reply.code;
    answer.envelope = Envelope(outcome.reply);
    answer.problem = outcome.problem;
    return answer;
}

HttpServer::HttpServer(const Registry& registry, LogSink log, Settings settings)
    : impl_(std::make_unique<Impl>(registry, std::move(log), std::move(settings))) {}

HttpServer::~HttpServer() = default;

bool HttpServer::Bind(const std::string& address, int port, std::string* error) {
    return impl_->Bind(address, port, error);
}

int HttpServer::Port() const {
    return impl_->Port();
}

std::string HttpServer::Endpoint() const {
    return impl_->Endpoint();
}

bool HttpServer::Serve() {
    return impl_->Serve();
}

void HttpServer::Stop() {
    impl_->Stop();
}

}  // namespace orvahost
