/*
 * Decides which log lines are written and hands them to the sink, built in a buffer that each
 * thread reuses. Admitted() counts requests per status and Rate() counts events per kind, under
 * one mutex; what Admitted() withholds stays in its window until Summaries() collects it. The sink
 * and the reminder are called with that mutex released, so a slow sink does not hold up the
 * counting.
 */
#include "host/serve/serve_log.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace orvahost {
namespace serve {

namespace {

// Lines for requests without the token are counted in windows of this
// length; rated events are logged at most once in it.
constexpr auto kLogWindow = std::chrono::seconds(1);

// The thread's one log line under construction: its capacity stays, so a
// line costs no allocation of its own.
std::string& ThreadLogLine() {
    thread_local std::string line;
    line.clear();
    return line;
}

}  // namespace

ServeLog::ServeLog(HttpServer::LogSink sink, unsigned unauthenticatedPerSecond)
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
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        Counted& counted = counted_[static_cast<std::size_t>(kind)];
        ++counted.since;
        const Clock::time_point now = Clock::now();
        // Events at 0, 0.3, 0.6 and 1.2 s give two lines, with counts 1 and 3: the held-back ones
        // go out with the next event that is logged.
        if (now - counted.last < kLogWindow) {
            return;
        }
        count = std::exchange(counted.since, 0);
        counted.last = now;
    }
    if (!sink_) {
        return;
    }
    std::string& line = ThreadLogLine();
    BuildCountedLogLine(text, count, &line);
    Write(line);
}

Clock::rep ServeLog::Summaries(Clock::time_point now) {
    std::vector<std::pair<int, std::size_t>> ready;
    Clock::rep next = kNoDeadline;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : windows_) {
            Window& window = entry.second;
            // The start is left alone, so the next Admitted() still opens a new window; withheld
            // is zero by then and is not counted twice.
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
    for (const auto& [status, withheld] : ready) {
        std::string& line = ThreadLogLine();
        BuildWithheldLogLine(status, withheld, perSecond_, &line);
        Write(line);
    }
    return next;
}

}  // namespace serve
}  // namespace orvahost
