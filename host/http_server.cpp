#include "host/http_server.h"

#include <malloc.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "host/http_front.h"
#include "host/serve/call_runner.h"
#include "host/serve/context.h"
#include "host/serve/cores.h"
#include "host/serve/hand_on.h"
#include "host/serve/listener.h"
#include "host/serve/loops.h"
#include "host/serve/serve_log.h"
#include "host/serve/session.h"

namespace asio = boost::asio;

namespace orvahost {

namespace {

constexpr unsigned kMinHandlerThreads = 4;
constexpr unsigned kHandlerThreadsPerCore = 2;

}  // namespace

// Gives two hex digits a byte, so 16 bytes make 32 characters, within the length IsUsableToken()
// accepts.
std::string MakeToken(std::string* error) {
    unsigned char bytes[kTokenBytes];
    std::size_t got = 0;
    // getrandom() may return fewer bytes than asked for, or be interrupted by a signal, so the
    // buffer is filled piece by piece.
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
        // High half first: 0xa7 gives 'a' (10), then '7'.
        token += kHex[byte >> 4];
        token += kHex[byte & 0xf];
    }
    return token;
}

// An empty token fails on length, so a caller that means "no token" must tell that case apart
// before asking.
bool IsUsableToken(const std::string& token) {
    if (token.size() < kMinTokenLength || token.size() > kMaxTokenLength) {
        return false;
    }
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("-._~+/", c) != nullptr;
    });
}

// One core gives max(4, 2) = 4 threads, eight cores give 16.
unsigned DefaultHandlerThreads() {
    return std::max(kMinHandlerThreads, kHandlerThreadsPerCore * serve::AllowedCores());
}

bool IsLoopbackAddress(const std::string& address) {
    boost::system::error_code ec;
    const asio::ip::address parsed = asio::ip::make_address(address, ec);
    return !ec && parsed.is_loopback();
}

// The parts, wired: each is given the context and the public faces of the
// parts it calls, never the server.
class HttpServer::Impl {
public:
    Impl(const Registry& registry, LogSink log, Settings settings)
        : registry_(registry),
          settings_(std::move(settings)),
          log_(std::move(log), settings_.unauthenticatedLinesPerSecond),
          context_(settings_, log_),
          listener_(
              context_, loops_,
              [this](serve::Loop& loop, serve::Socket socket, std::string peer,
                     std::shared_ptr<serve::Connection> connection) {
                  Open(loop, std::move(socket), std::move(peer), std::move(connection));
              },
              // Connections that closed leave their memory free in the
              // allocator's arenas, which keep it.
              [] { malloc_trim(0); }),
          loops_(context_, LoopCount(), &serve::MakeCallLeftHere),
          runner_(context_, HandlerThreadCount()) {
        log_.OnSummaryDue(
            [this](serve::Clock::time_point due) { loops_.At(0).RemindAt(serve::Ticks(due)); });
    }

    ~Impl() {
        // Started but never served (its first line could not be given, say):
        // the loops still run on what is about to go, so they end first.
        if (started_ && !served_) {
            Stop();
            loops_.Wait();
            runner_.Abandon();
        }
        listener_.Release();
    }

    bool Bind(const std::string& address, int port, std::string* error);
    bool Start(std::string* error);
    bool Serve();
    void Stop();
    // A plain write without a lock, so it belongs before Start(), whose threads may read the
    // setting.
    void LimitConnections(std::size_t cap) { settings_.maxConnections = cap; }
    unsigned HandlerThreads() const { return runner_.Threads(); }
    int Port() const { return listener_.Endpoint().port(); }
    std::string Endpoint() const {
        return serve::EndpointText(listener_.Endpoint().address(), listener_.Endpoint().port());
    }
    std::vector<std::string> Unfinished() const { return unfinished_; }
    void LetGoOfUnfinished() {
        runner_.LetGo();
        loops_.LetGo();
    }

private:
    // Runs while the members are still being built, so it may read only what is declared ahead of
    // loops_, as settings_ is.
    unsigned LoopCount() const {
        return settings_.threads != 0 ? settings_.threads : serve::AllowedCores();
    }
    unsigned HandlerThreadCount() const {
        return settings_.handlerThreads != 0 ? settings_.handlerThreads : DefaultHandlerThreads();
    }
    // On the loop's thread.
    void Open(serve::Loop& loop, serve::Socket socket, std::string peer,
              std::shared_ptr<serve::Connection> connection) {
        const serve::SessionParts parts{context_, loop, runner_, listener_};
        auto session =
            std::make_shared<serve::Session>(parts, std::move(socket), std::move(peer), connection);
        // Set before Start(), so that the connection already has its session when the first
        // operation begins.
        connection->session = session;
        session->Start();
    }

    const Registry& registry_;
    // Declared ahead of the log, the context, the loops and the runner, whose construction reads
    // it.
    Settings settings_;
    serve::ServeLog log_;
    serve::Context context_;
    // Made once the listening address and port are known.
    std::unique_ptr<Front> front_;
    // Before the loops: a connection that a loop still holds when it goes
    // (its call outlived the stop) leaves the listener's table then.
    serve::Listener listener_;
    serve::Loops loops_;
    // After the loops: a handler thread that ends while the runner goes
    // posts its answer to a live loop.
    serve::CallRunner runner_;
    bool tried_ = false;  // Start() was called
    bool started_ = false;
    bool served_ = false;  // Serve() saw the loops end
    std::vector<std::string> unfinished_;
};

bool HttpServer::Impl::Bind(const std::string& address, int port, std::string* error) {
    boost::system::error_code ec;
    const asio::ip::address parsed = asio::ip::make_address(address, ec);
    if (ec) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": not an IP address";
        return false;
    }
    // 0 passes and lets the system choose a port; -1 and 65536 are refused.
    if (port < 0 || port > UINT16_MAX) {
        *error = "port " + std::to_string(port) + " is out of range";
        return false;
    }
    if (!listener_.Bind(parsed, port, error)) {
        return false;
    }
    // The parsed form, not the caller's text: "0:0:0:0:0:0:0:1" becomes "::1", and then "[::1]"
    // for the front.
    const std::string host = parsed.to_string();
    Front::Settings front;
    front.token = settings_.token;
    front.allowedHosts = settings_.allowedHosts;
    front.listenHost = parsed.is_v6() ? "[" + host + "]" : host;
    // Asked of the listener, as the port given may have been 0.
    front.port = listener_.Endpoint().port();
    front_ = std::make_unique<Front>(registry_, std::move(front));
    // The context borrows the pointer and front_ owns it; it is set here, before Start() runs any
    // thread that could read it.
    context_.front = front_.get();
    return true;
}

// The handler threads first: loops that run find them there.
bool HttpServer::Impl::Start(std::string* error) {
    if (!listener_.Bound()) {
        *error = "nothing is bound to serve";
        return false;
    }
    // Set only once a socket is bound: after a failed start Serve() gives up instead of trying
    // again, while a call made before Bind() leaves a later one free to succeed.
    tried_ = true;
    if (!runner_.Start(error)) {
        return false;
    }
    // The handler threads already run at this point, so a failure here has to end them too.
    if (!loops_.Start(error)) {
        runner_.Abandon();
        runner_.LetGo();
        return false;
    }
    // Last, so that a connection finds the loops and handler threads running.
    listener_.Start();
    started_ = true;
    return true;
}

bool HttpServer::Impl::Serve() {
    std::string error;
    // Only a start made here is logged; a caller of Start() already has its message.
    if (!tried_ && !Start(&error)) {
        log_.Line(error);
        return false;
    }
    if (!started_) {
        return false;
    }
    loops_.Wait();
    served_ = true;
    // The loops are gone: calls still queued are dropped here, and one
    // still under way is named for the caller, who cannot wait for it.
    runner_.Abandon();
    // Read after Abandon(), so that calls dropped from the queue are not named as unfinished.
    unfinished_ = runner_.Running();
    // Calls made on a loop's own thread are not the runner's, so they are gathered separately.
    for (std::string& name : loops_.CallsUnderWay()) {
        unfinished_.push_back(std::move(name));
    }
    // The latest possible time makes every pending summary due, as no loop is left to bring a
    // reminder.
    log_.Summaries(serve::Clock::time_point::max());
    return true;
}

void HttpServer::Impl::Stop() {
    // The exchange lets one caller through; a repeated stop neither extends the deadline nor tells
    // the parts again.
    if (context_.stop.stopping.exchange(true)) {
        return;
    }
    // Stored before the listener and loops are told, so they find the deadline when they act on
    // the stop.
    context_.stop.deadline.store(serve::Ticks(serve::Clock::now() + settings_.stopGrace));
    listener_.Stop();
    loops_.Stop();
}

HttpServer::HttpServer(const Registry& registry, LogSink log, Settings settings)
    : impl_(std::make_unique<Impl>(registry, std::move(log), std::move(settings))) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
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

void HttpServer::LimitConnections(std::size_t maxConnections) {
    impl_->LimitConnections(maxConnections);
}

unsigned HttpServer::HandlerThreads() const {
    return impl_->HandlerThreads();
}

bool HttpServer::Start(std::string* error) {
    return impl_->Start(error);
}

bool HttpServer::Serve() {
    return impl_->Serve();
}

// A copy of what Serve() gathered on its way out, without a lock; empty until then.
std::vector<std::string> HttpServer::Unfinished() const {
    return impl_->Unfinished();
}

void HttpServer::LetGoOfUnfinished() {
    impl_->LetGoOfUnfinished();
}

void HttpServer::Stop() {
    impl_->Stop();
}

}  // namespace orvahost
