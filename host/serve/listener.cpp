#include "host/serve/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <utility>

#include <boost/asio/post.hpp>

#include "host/http_front.h"
#include "host/serve/serve_log.h"

namespace orvahost {
namespace serve {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr char kNullDevice[] = "/dev/null";
// A failed accept that could not shed the pending connection is retried
// after this pause.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// What counts as many connections closed since the most were open.
constexpr std::size_t kManyClosed = 1000;
// Connections taken at most in one turn of the first loop. The listener's
// turn comes after the whole loop's, so one at a time, a burst of newcomers
// would wait many turns of a busy loop for its last.
constexpr int kAcceptsPerTurn = 64;

}  // namespace

std::string EndpointText(const asio::ip::address& address, int port) {
    const std::string host = address.to_string();
    return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Listener::Listener(const Context& context, Loops& loops, Opener open, ManyClosed manyClosed)
    : context_(context),
      loops_(loops),
      opener_(std::move(open)),
      manyClosed_(std::move(manyClosed)) {}

Listener::~Listener() {
    if (spare_ >= 0) {
        close(spare_);
    }
}

// The loops exist by now; the listener was made before them, so that it
// outlives the connections they still hold when they go.
bool Listener::Bind(const asio::ip::address& address, int port, std::string* error) {
    if (!acceptor_) {
        acceptor_.emplace(loops_.At(0).io());
        acceptRetry_.emplace(loops_.At(0).io());
        perLoop_ = std::make_unique<std::atomic<std::size_t>[]>(loops_.Size());
    }
    boost::system::error_code ec;
    const tcp::endpoint wanted(address, static_cast<unsigned short>(port));
    auto fail = [&](const boost::system::error_code& why) {
        *error = "cannot listen on " + EndpointText(address, port) + ": " + why.message();
        acceptor_->close(ec);
        return false;
    };
    acceptor_->open(wanted.protocol(), ec);
    if (ec) {
        return fail(ec);
    }
    // Reuse of a port in TIME_WAIT only; never shared with a live listener.
    acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_->bind(wanted, ec);
    if (!ec) {
        acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
        endpoint_ = acceptor_->local_endpoint(ec);
    }
    // Connections are taken by accepts that must never wait: the loop is
    // told when some are pending.
    if (!ec) {
        acceptor_->non_blocking(true, ec);
    }
    if (ec) {
        return fail(ec);
    }
    if (spare_ < 0) {
        spare_ = open(kNullDevice, O_RDONLY | O_CLOEXEC);
    }
    return true;
}

void Listener::Release() {
    acceptRetry_.reset();
    acceptor_.reset();
}

void Listener::Start() {
    asio::post(loops_.At(0).io(), [this] { Accept(); });
}

void Listener::Stop() {
    asio::post(loops_.At(0).io(), [this] {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
        acceptRetry_->cancel();
    });
}

namespace {

// The wait for connections, in the listener's own memory: waiting again
// after a burst takes no memory, so memory running out cannot leave the
// listener deaf.
struct PendingWait {
    Listener* listener;
    HandlerMemory* memory;

    using allocator_type = HandlerAllocator<void>;
    allocator_type get_allocator() const noexcept { return allocator_type(memory); }

    void operator()(const boost::system::error_code& ec) const { listener->OnPending(ec); }
};

// The pause before a failed accept is tried again, likewise.
struct RetryWait {
    Listener* listener;
    HandlerMemory* memory;

    using allocator_type = HandlerAllocator<void>;
    allocator_type get_allocator() const noexcept { return allocator_type(memory); }

    void operator()(const boost::system::error_code& ec) const {
        if (!ec) {
            listener->Accept();
        }
    }
};

}  // namespace

// On the first loop's thread: waits for connections to take.
void Listener::Accept() {
    acceptor_->async_wait(tcp::acceptor::wait_read, PendingWait{this, &waitMemory_});
}

// The next connection goes to the loop with the fewest, the first of them on
// a tie, chosen as it is taken: a light load stays on a loop whose thread and
// memory are warm, instead of waking each in turn.
std::size_t Listener::LeastBusyLoop() const {
    std::size_t chosen = 0;
    std::size_t fewest = perLoop_[0].load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < loops_.Size() && fewest != 0; ++i) {
        const std::size_t held = perLoop_[i].load(std::memory_order_relaxed);
        if (held < fewest) {
            chosen = i;
            fewest = held;
        }
    }
    return chosen;
}

// Connections are pending: a burst is taken in one go, up to a bound.
void Listener::OnPending(const boost::system::error_code& ec) {
    if (context_.stop.Stopping() || ec == asio::error::operation_aborted) {
        return;
    }
    if (ec) {
        AcceptFailed(ec);
        return;
    }
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
        const std::size_t index = LeastBusyLoop();
        Loop& loop = loops_.At(index);
        boost::system::error_code error;
        try {
            Socket socket(loop.io());
            acceptor_->accept(socket, error);
            if (!error) {
                Take(std::move(socket), loop, index);
                continue;
            }
        } catch (const std::bad_alloc&) {
            // The connection is closed, its place given back; the listener
            // goes on taking the others.
            context_.log.OutOfMemory("out of memory taking a connection: it was closed");
            continue;
        }
        if (error == asio::error::would_block || error == asio::error::try_again) {
            break;
        }
        AcceptFailed(error);
        return;
    }
    Accept();
}

// Out of descriptors, most likely. The pending connection would be reported
// again at once: it is taken with the spare descriptor and closed; without
// one it stays in the backlog until one is free.
void Listener::AcceptFailed(const boost::system::error_code& ec) {
    const bool shed = ShedPendingConnection();
    try {
        context_.log.Rate(Rated::kOutOfDescriptors,
                          "- accept failed: " + ec.message() +
                              (shed ? "; the connection was closed at once" : ""));
    } catch (const std::bad_alloc&) {
        context_.log.Rate(Rated::kOutOfDescriptors, "- accept failed", std::nothrow);
    }
    if (shed) {
        Accept();
        return;
    }
    acceptRetry_->expires_after(kAcceptRetry);
    acceptRetry_->async_wait(RetryWait{this, &retryMemory_});
}

// A new connection, to `loop`'s thread, unless the cap leaves no room.
void Listener::Take(Socket socket, Loop& loop, std::size_t index) {
    boost::system::error_code peerError;
    const tcp::endpoint remote = socket.remote_endpoint(peerError);
    std::string peer =
        peerError ? std::string(kAbsentText) : EndpointText(remote.address(), remote.port());
    if (!MakeRoom(peer)) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // What the connection needs is made on its loop's thread, in that
    // thread's memory: here it would sit among the loops' socket records,
    // which are kept for reuse once made, and memory that many closed
    // connections leave free could not go back to the system.
    perLoop_[index].fetch_add(1, std::memory_order_relaxed);
    try {
        Post(std::move(socket), loop, index, std::move(peer));
    } catch (...) {
        GiveBack(index);
        throw;
    }
}

void Listener::Post(Socket socket, Loop& loop, std::size_t index, std::string peer) {
    asio::post(loop.io(),
               [this, &loop, index, socket = std::move(socket), peer = std::move(peer)]() mutable {
                   // Until the connection is entered in the table, its
                   // place is the listener's to give back: a session that
                   // cannot be made (memory ran out) leaves none taken.
                   std::shared_ptr<Connection> connection;
                   try {
                       connection = std::make_shared<Connection>();
                       connection->loop = &loop;
                       connection->loopIndex = index;
                       connection->idleSince.store(Ticks(Clock::now()), std::memory_order_relaxed);
                       opener_(loop, std::move(socket), std::move(peer), connection);
                   } catch (...) {
                       if (!connection || !connection->entered) {
                           GiveBack(index);
                       }
                       throw;
                   }
               });
}

void Listener::GiveBack(std::size_t loopIndex) {
    perLoop_[loopIndex].fetch_sub(1, std::memory_order_relaxed);
    const std::lock_guard<std::mutex> lock(mutex_);
    --counted_;
}

// Counts the new connection, at the cap in the place of the one idle longest
// without the token; false when there is none.
bool Listener::MakeRoom(const std::string& peer) {
    const std::size_t cap = context_.settings.maxConnections;
    std::shared_ptr<Connection> displaced;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (counted_ >= cap) {
            displaced = TakeLongestIdleUnauthenticated();
            if (!displaced) {
                context_.log.Rate(Rated::kRefused,
                                  peer + " connection refused: " + std::to_string(cap) +
                                      " connections open, the limit, all with "
                                      "the token");
                return false;
            }
        }
        ++counted_;
    }
    if (!displaced) {
        return true;
    }
    try {
        // On the loop that made its session, after it did.
        Loop& loop = *displaced->loop;
        asio::post(loop.io(), [displaced = std::move(displaced)] {
            if (const std::shared_ptr<Displaceable> open = displaced->session.lock()) {
                open->Displace();
            }
        });
    } catch (...) {
        // The newcomer is not taken; the one it would have displaced stays
        // open, out of the count, until it closes.
        const std::lock_guard<std::mutex> lock(mutex_);
        --counted_;
        throw;
    }
    try {
        context_.log.Rate(Rated::kDisplaced,
                          peer +
                              " took the place of the connection idle longest without the "
                              "token: " +
                              std::to_string(cap) + " connections open, the limit");
    } catch (const std::bad_alloc&) {
        context_.log.OutOfMemory("out of memory logging a displaced connection");
    }
    return true;
}

// With the lock held: the connection to close for a newcomer, taken out of
// the count; null when every connection has presented the token.
std::shared_ptr<Connection> Listener::TakeLongestIdleUnauthenticated() {
    auto chosen = open_.end();
    Clock::rep oldest = 0;
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        const Connection& connection = *it->second;
        if (connection.authenticated.load(std::memory_order_relaxed)) {
            continue;
        }
        const Clock::rep since = connection.idleSince.load(std::memory_order_relaxed);
        if (chosen == open_.end() || since < oldest) {
            chosen = it;
            oldest = since;
        }
    }
    if (chosen == open_.end()) {
        return nullptr;
    }
    std::shared_ptr<Connection> taken = std::move(chosen->second);
    open_.erase(chosen);
    --counted_;
    return taken;
}

void Listener::Opened(const std::shared_ptr<Connection>& connection) {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_.emplace(connection.get(), connection);
    connection->entered = true;
}

// A connection that ends; one already taken for a newcomer is out of the
// count already, and one never entered is given back by whoever took it.
void Listener::Closed(const Connection* connection) {
    if (!connection->entered) {
        return;
    }
    perLoop_[connection->loopIndex].fetch_sub(1, std::memory_order_relaxed);
    bool many = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        counted_ -= open_.erase(connection);
        peakOpen_ = std::max(peakOpen_, counted_ + 1);
        if (peakOpen_ - counted_ >= kManyClosed) {
            many = true;
            peakOpen_ = counted_;
        }
    }
    if (many && manyClosed_) {
        manyClosed_();
    }
}

bool Listener::ShedPendingConnection() {
    if (spare_ < 0) {
        spare_ = open(kNullDevice, O_RDONLY | O_CLOEXEC);
        return false;
    }
    close(spare_);
    const int pending = accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (pending >= 0) {
        close(pending);
    }
    spare_ = open(kNullDevice, O_RDONLY | O_CLOEXEC);
    return pending >= 0;
}

}  // namespace serve
}  // namespace orvahost
