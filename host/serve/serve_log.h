#pragma once

// The serving core's way to the log: every part logs through this, and
// every line is built by the builders in host/log.h. Requests without the
// token are logged a few a second for each status, the rest counted in one
// line once their second is over; events and failures that can come in a
// flood are logged at most once a second each, with their count.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string_view>

#include "host/log.h"
#include "host/serve/context.h"
#include "host/serve/settings.h"

namespace orvahost {
namespace serve {

// What is logged at most once a second.
enum class Rated : std::size_t {
    kRefused,           // a connection over the cap, with nobody to displace
    kDisplaced,         // a connection closed to make room for a newer one
    kOutOfDescriptors,  // an accept that failed
    kThreadStart,       // a thread that could not be started while serving
    kOutOfMemory,       // an allocation that failed on a loop
    kKinds
};

class ServeLog {
public:
    ServeLog(LogSink sink, unsigned unauthenticatedPerSecond);
    // Before anything is logged: `remind` is called, from whichever thread
    // logs, with the time by which Summaries() has lines to write that it
    // does not have now.
    void OnSummaryDue(std::function<void(Clock::time_point due)> remind) {
        remind_ = std::move(remind);
    }

    // From any thread.
    void Line(std::string_view text) const;
    // True when a request's line is to be written: always for one that
    // presented the token, else within the budget for its status.
    bool Admitted(int status, bool presentedToken);
    void Request(const RequestLogFields& fields);
    void Rate(Rated kind, std::string_view text);
    // For a path where memory ran out: when even the line cannot be made,
    // the event is counted all the same, for the next line of its kind.
    void Rate(Rated kind, std::string_view text, std::nothrow_t) noexcept;
    void OutOfMemory(std::string_view text) noexcept {
        Rate(Rated::kOutOfMemory, text, std::nothrow);
    }
    // The lines withheld in seconds that are over, and the counts of rated
    // events withheld in them; the time by which the next is due, or
    // kNoDeadline.
    Clock::rep Summaries(Clock::time_point now);

private:
    struct Window {
        Clock::time_point start{};
        unsigned logged = 0;
        std::size_t withheld = 0;  // in the current second
        std::size_t due = 0;       // in seconds that are over, not yet reported
    };
    struct Counted {
        Clock::time_point last{};
        std::size_t since = 0;
    };

    void Write(const std::string& line) const;
    void WriteCounted(Rated kind, std::string_view text, std::size_t count);

    const LogSink sink_;
    const unsigned perSecond_;
    std::function<void(Clock::time_point)> remind_;
    std::mutex mutex_;
    std::map<int, Window> windows_;
    Counted counted_[static_cast<std::size_t>(Rated::kKinds)];
};

}  // namespace serve
}  // namespace orvahost
