#include "host/serve/serve_log.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/thread_owned.h"

namespace orvahost {
namespace serve {

namespace {

// Lines for requests without the token are counted in windows of this
// length; rated events are logged at most once in it.
constexpr auto kLogWindow = std::chrono::seconds(1);

// The thread's one log line under construction: its capacity stays, so a
// line costs no allocation of its own.
std::string& ThreadLogLine() {
    std::string& line = ThreadOwned<std::string>::Get();
    line.clear();
    return line;
}

// What the count of each kind's events withheld in a second is written as,
// once the second is over.
constexpr std::string_view kWithheldText[] = {
    "- more connections refused: the connection limit was reached, all with the token",
    "- more connections closed for newer ones at the connection limit",
    "- more accepts failed",
    "- more threads for loops held up by a call could not be started",
    "- more allocations failed on a loop",
};
static_assert(std::size(kWithheldText) == static_cast<std::size_t>(Rated::kKinds),
              "each rated event has its summary");

}  // namespace

ServeLog::ServeLog(LogSink sink, unsigned unauthenticatedPerSecond)
    : sink_(std::move(sink)), perSecond_(unauthenticatedPerSecond) {}

void ServeLog::Write(const std::string& line) const {
    if (sink_) {
        sink_(line);
    }
}

void ServeLog::Line(std::string_view text) const {
    if (!sink_) {
        return;
    }
    std::string& line = ThreadLogLine();
    BuildLogLine(text, &line);
    Write(line);
}

bool ServeLog::Admitted(int status, bool presentedToken) {
    if (presentedToken) {
        return true;
    }
    const Clock::time_point now = Clock::now();
    bool firstWithheld = false;
    Clock::time_point due;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        Window& window = windows_[status];
        // The withheld count moves to due before the window restarts, so a request that comes
        // ahead of the summary loses nothing. With a budget of 2, five requests in one window give
        // two lines and a withheld count of 3.
        if (now - window.start >= kLogWindow) {
            window.due += std::exchange(window.withheld, 0);
            window.start = now;
            window.logged = 0;
        }
        if (window.logged < perSecond_) {
            ++window.logged;
            return true;
        }
        // Later requests withheld in this window share the same due time, so one reminder is
        // enough.
        firstWithheld = window.withheld++ == 0;
        due = window.start + kLogWindow;
    }
    if (firstWithheld && remind_) {
        remind_(due);
    }
    return false;
}

void ServeLog::Request(const RequestLogFields& fields) {
    if (!sink_) {
        return;
    }
    std::string& line = ThreadLogLine();
    BuildRequestLogLine(fields, &line);
    Write(line);
}

void ServeLog::Rate(Rated kind, std::string_view text) {
    std::size_t count = 0;
    Clock::time_point due;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        Counted& counted = counted_[static_cast<std::size_t>(kind)];
        const Clock::time_point now = Clock::now();
        if (now - counted.last < kLogWindow) {
            // The first one withheld has the timer write the count once the
            // second is over, whether or not another comes.
            if (counted.since++ != 0) {
                return;
            }
            due = counted.last + kLogWindow;
        } else {
            count = std::exchange(counted.since, 0) + 1;
            counted.last = now;
        }
    }
    if (count == 0) {
        if (remind_) {
            remind_(due);
        }
        return;
    }
    WriteCounted(kind, text, count);
}

void ServeLog::Rate(Rated kind, std::string_view text, std::nothrow_t) noexcept {
    try {
        Rate(kind, text);
    } catch (const std::bad_alloc&) {
        // Counted again: the next line that can be made says so.
    }
}

// A line that cannot be made leaves its count to the next.
void ServeLog::WriteCounted(Rated kind, std::string_view text, std::size_t count) {
    if (!sink_) {
        return;
    }
    try {
        std::string& line = ThreadLogLine();
        BuildCountedLogLine(text, count, &line);
        Write(line);
    } catch (const std::bad_alloc&) {
        const std::lock_guard<std::mutex> lock(mutex_);
        counted_[static_cast<std::size_t>(kind)].since += count;
        throw;
    }
}

Clock::rep ServeLog::Summaries(Clock::time_point now) {
    std::vector<std::pair<int, std::size_t>> ready;
    std::size_t counts[static_cast<std::size_t>(Rated::kKinds)] = {};
    Clock::rep next = kNoDeadline;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t kind = 0; kind < std::size(counted_); ++kind) {
            Counted& counted = counted_[kind];
            if (counted.since == 0) {
                continue;
            }
            if (now - counted.last >= kLogWindow) {
                counts[kind] = std::exchange(counted.since, 0);
                counted.last = std::min(now, Clock::now());
            } else {
                next = std::min(next, Ticks(counted.last + kLogWindow));
            }
        }
        for (auto& entry : windows_) {
            Window& window = entry.second;
            if (now - window.start >= kLogWindow) {
                window.due += std::exchange(window.withheld, 0);
            } else if (window.withheld != 0) {
                next = std::min(next, Ticks(window.start + kLogWindow));
            }
            if (window.due != 0) {
                ready.emplace_back(entry.first, std::exchange(window.due, 0));
            }
        }
    }
    for (std::size_t kind = 0; kind < std::size(counts); ++kind) {
        if (counts[kind] != 0) {
            WriteCounted(static_cast<Rated>(kind), kWithheldText[kind], counts[kind]);
        }
    }
    for (const auto& [status, withheld] : ready) {
        std::string& line = ThreadLogLine();
        BuildWithheldLogLine(status, withheld, perSecond_, &line);
        Write(line);
    }
    return next;
}

}  // namespace serve
}  // namespace orvahost
