#pragma once

// Accepts connections and gives each to the loop that holds the fewest. It
// holds the connection cap: at the cap a new connection displaces the one
// idle longest among those that never presented the token (one that did is
// never displaced by a newcomer, which has presented nothing), and is
// refused when there is none. Out of descriptors, a spare one lets it take
// the pending connection and close it, so that the listener does not report
// it again at once.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/serve/context.h"
#include "host/serve/handler_memory.h"
#include "host/serve/loops.h"

namespace orvahost {
namespace serve {

// What is closed to make room for a newcomer: a session.
class Displaceable {
public:
    // On the connection's loop's thread.
    virtual void Displace() = 0;

protected:
    ~Displaceable() = default;
};

// What the cap weighs of one open connection. The connection writes it on
// its loop's thread; the accepting thread reads it to choose the one that
// makes room.
struct Connection {
    Loop* loop = nullptr;
    std::size_t loopIndex = 0;
    // Set and read on the loop's thread only.
    std::weak_ptr<Displaceable> session;
    // Since when it has been waiting for a request: its opening, or the end
    // of its previous reply.
    std::atomic<Clock::rep> idleSince{0};
    // It has presented the server's token at least once.
    std::atomic<bool> authenticated{false};
    // In the listener's table; set and read on the loop's thread only.
    bool entered = false;
};

class Listener {
public:
    // On the loop's thread: makes the connection's session.
    using Opener = std::function<void(Loop& loop, Socket socket, std::string peer,
                                      std::shared_ptr<Connection> connection)>;
    // On a loop's thread, once many connections have closed since the most
    // were open: what they left free may go back to the system.
    using ManyClosed = std::function<void()>;

    Listener(const Context& context, Loops& loops, Opener open, ManyClosed manyClosed);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // On the caller's thread, before serving. False with a message when the
    // address cannot be listened on.
    bool Bind(const boost::asio::ip::address& address, int port, std::string* error);
    const boost::asio::ip::tcp::endpoint& Endpoint() const { return endpoint_; }
    bool Bound() const { return acceptor_ && acceptor_->is_open(); }
    // Takes the first connection once the loops run (from any thread).
    void Start();
    // From any thread: no further connection is taken.
    void Stop();
    // Before the loops go: the acceptor, which lives on the first.
    void Release();

    // On a connection's loop's thread, as it opens and as it ends.
    void Opened(const std::shared_ptr<Connection>& connection);
    void Closed(const Connection* connection);

    // On the first loop's thread: waits for connections to take, and takes
    // them once they are pending.
    void Accept();
    void OnPending(const boost::system::error_code& ec);

private:
    std::size_t LeastBusyLoop() const;
    void AcceptFailed(const boost::system::error_code& ec);
    void Take(Socket socket, Loop& loop, std::size_t index);
    // To the loop's thread, which makes its session.
    void Post(Socket socket, Loop& loop, std::size_t index, std::string peer);
    bool MakeRoom(const std::string& peer);
    // The place of a connection that was counted but never entered.
    void GiveBack(std::size_t loopIndex);
    bool ShedPendingConnection();
    std::shared_ptr<Connection> TakeLongestIdleUnauthenticated();

    const Context& context_;
    Loops& loops_;
    const Opener opener_;
    const ManyClosed manyClosed_;
    boost::asio::ip::tcp::endpoint endpoint_;
    // On the first loop, made at Bind() and let go at Release().
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::optional<boost::asio::steady_timer> acceptRetry_;
    // For the one wait for connections, and the one pause, at a time.
    HandlerMemory waitMemory_;
    HandlerMemory retryMemory_;
    // Connections each loop holds, for the choice of the next one's loop.
    std::unique_ptr<std::atomic<std::size_t>[]> perLoop_;
    // Kept open so that, out of descriptors, one can be let go to accept a
    // pending connection and close it.
    int spare_ = -1;

    // The open connections: counted as they are accepted, entered as their
    // loop opens them.
    mutable std::mutex mutex_;
    std::size_t counted_ = 0;
    std::size_t peakOpen_ = 0;  // since manyClosed_ was last called
    std::unordered_map<const Connection*, std::shared_ptr<Connection>> open_;
};

// "ADDR:PORT", IPv6 addresses in brackets.
std::string EndpointText(const boost::asio::ip::address& address, int port);

}  // namespace serve
}  // namespace orvahost
