#pragma once

// What each part of the serving core is given: the settings, the log, the
// front and the stop. No part is given the server, nor another part beyond
// the public face it calls through.
//
//   Listener  accepts and counts connections, hands each to a loop
//   Loops     the event loops' threads, their sweeps and the watchdog
//   CallRunner  where a handler's call is made, and how its answer returns
//   hand_on   a call a loop's thread makes itself, the watchdog's hand-on,
//             and the record of each thread's call under way
//   Session   one connection: read, front, CallRunner, write
//
// A request goes Listener -> Session -> CallRunner -> Session.

#include <atomic>
#include <chrono>
#include <limits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/serve/settings.h"

namespace orvahost {

class Front;

namespace serve {

using Clock = std::chrono::steady_clock;
// A connection's socket, bound to its loop's own executor type: no type-erased
// executor in the socket or in each operation waiting on it, which an idle
// connection would carry and every completion would go through.
using Socket =
    boost::asio::ip::tcp::socket::rebind_executor<boost::asio::io_context::executor_type>::other;

// A deadline that is not there: nothing is timed.
constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();

inline Clock::rep Ticks(Clock::time_point at) {
    return at.time_since_epoch().count();
}
inline Clock::time_point TimeOf(Clock::rep ticks) {
    return Clock::time_point(Clock::duration(ticks));
}

class ServeLog;

// Set once by Stop(), read by every part.
struct StopFlag {
    std::atomic<bool> stopping{false};
    // When the requests under way are given up; kNoDeadline before a stop.
    std::atomic<Clock::rep> deadline{kNoDeadline};

    bool Stopping() const { return stopping.load(); }
};

struct Context {
    Context(const Settings& settingsIn, ServeLog& logIn) : settings(settingsIn), log(logIn) {}

    const Settings& settings;
    ServeLog& log;
    // Made when the address is bound, before anything is served.
    const Front* front = nullptr;
    StopFlag stop;
};

}  // namespace serve
}  // namespace orvahost
