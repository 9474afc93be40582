#include "host/log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "host/http_front.h"
#include "host/thread_owned.h"

namespace orvahost {

namespace {

using Clock = std::chrono::steady_clock;

// A pipe that has room for anything takes a write of a page at once.
constexpr std::size_t kWriteChunk = 4096;
// How often a writer that has no close event (the process was out of
// descriptors when the queue was made) looks for the close's deadline.
constexpr int kPollStepMillis = 100;
constexpr std::size_t kReadChunk = 4096;
// The writer gathers what comes in this long into one write: a busy server
// then costs the log a system call per batch, not per line.
constexpr auto kBatchTime = std::chrono::milliseconds(5);
// A thread takes this much of the queue's room at a time (or a sixteenth
// of a small queue), so that it rarely touches what all threads share.
constexpr std::size_t kRoomStep = 4096;
constexpr std::size_t kRoomSteps = 16;

std::atomic<std::uint64_t> gQueues{0};

// Room for `extra` more, grown as the container would grow itself, so that
// taking room first (to fail before anything changes) costs nothing more.
template <typename Container>
void ReserveFor(Container& container, std::size_t extra) {
    const std::size_t needed = container.size() + extra;
    if (needed > container.capacity()) {
        container.reserve(std::max(needed, 2 * container.capacity()));
    }
}

}  // namespace

// One thread's lines not yet taken by the writer.
struct LogQueue::Part {
    std::mutex mutex;  // its thread's pushes, and the writer's taking
    Lines lines;
    // Lines the writer has taken but not yet written: those queued after
    // its round began wait for the next round, in case another thread's
    // earlier line was not yet in its part when the writer looked.
    Lines held;
    std::size_t room = 0;  // bytes of the queue's room it holds
    bool ended = false;    // its thread is gone: let go once taken
};

void NameThisThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

LogQueue::LogQueue(int fd, std::size_t queueBytes)
    : out_(fcntl(fd, F_DUPFD_CLOEXEC, 0)),
      closeEvent_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      queueBytes_(queueBytes),
      roomStep_(std::max<std::size_t>(1, std::min(kRoomStep, queueBytes / kRoomSteps))),
      id_(++gQueues),
      room_(queueBytes),
      writer_([this] {
          NameThisThread("log");
          Write();
      }) {}

LogQueue::~LogQueue() {
    Close(std::chrono::milliseconds(0));
}

LogQueue::Part& LogQueue::ThisThreadsPart() {
    // Ends the part with its thread; the queue lets it go once it has taken
    // its lines.
    struct Held {
        std::uint64_t queue = 0;
        std::shared_ptr<Part> part;
        void End() {
            if (part) {
                const std::lock_guard<std::mutex> lock(part->mutex);
                part->ended = true;
            }
        }
        ~Held() { End(); }
    };
    Held& held = ThreadOwned<Held>::Get();
    if (held.queue != id_) {
        held.End();
        auto part = std::make_shared<Part>();
        {
            const std::lock_guard<std::mutex> lock(partsMutex_);
            parts_.push_back(part);
        }
        held.part = std::move(part);
        held.queue = id_;
    }
    return *held.part;
}

bool LogQueue::TakeRoom(Part& part, std::size_t size) {
    const std::size_t wanted = std::max(size, roomStep_) - part.room;
    std::size_t free = room_.load();
    for (;;) {
        if (part.room + free < size) {
            return false;
        }
        const std::size_t got = std::min(free, wanted);
        if (room_.compare_exchange_weak(free, free - got)) {
            part.room += got;
            return true;
        }
    }
}

void LogQueue::Drop() {
    ++droppedSince_;
    ++droppedTotal_;
}

void LogQueue::Push(const std::string& line) {
    try {
        if (!Queue(line)) {
            Drop();
            return;
        }
    } catch (const std::bad_alloc&) {
        // Memory ran out for the line, or for its thread's part.
        Drop();
        return;
    }
    if (pending_.load(std::memory_order_relaxed) || pending_.exchange(true)) {
        return;  // the writer takes this line with the rest of its batch
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!writerWaiting_) {
            return;
        }
    }
    wake_.notify_one();
}

// Into this thread's part; false when the queue has no room. A line that
// cannot be stored leaves the part as it was.
bool LogQueue::Queue(const std::string& line) {
    Part& part = ThisThreadsPart();
    const std::size_t size = line.size() + 1;
    const std::lock_guard<std::mutex> lock(part.mutex);
    if (closing_ || (part.room < size && !TakeRoom(part, size))) {
        return false;
    }
    ReserveFor(part.lines.ends, 1);
    ReserveFor(part.lines.text, size);
    part.room -= size;
    part.lines.text += line;
    part.lines.text += '\n';
    part.lines.ends.emplace_back(Clock::now().time_since_epoch().count(), part.lines.text.size());
    return true;
}

std::size_t LogQueue::TakeLines(bool all) {
    // A line queued before this moment is in its part by the time the part
    // is gathered below: its thread held the part's lock while it took the
    // time, and the writer takes the lock after it.
    const Clock::rep cut =
        all ? std::numeric_limits<Clock::rep>::max() : Clock::now().time_since_epoch().count();
    const Parts parts = GatherLines();
    const std::vector<std::size_t> taken = MergeLines(parts, cut);
    ReleaseLines(parts, taken);
    std::size_t count = 0;
    for (const std::size_t lines : taken) {
        count += lines;
    }
    return count;
}

LogQueue::Parts LogQueue::GatherLines() {
    Parts parts;
    {
        const std::lock_guard<std::mutex> lock(partsMutex_);
        parts = parts_;
    }
    for (const std::shared_ptr<Part>& part : parts) {
        Lines& held = part->held;
        const std::lock_guard<std::mutex> lock(part->mutex);
        // What cannot be held for want of memory stays in the part.
        ReserveFor(held.ends, part->lines.ends.size());
        const std::size_t offset = held.text.size();
        held.text += part->lines.text;
        for (const auto& [at, end] : part->lines.ends) {
            held.ends.emplace_back(at, offset + end);
        }
        // The lines keep their room until they are written or dropped, so
        // that the bound holds for every line not yet written, however many
        // rounds a line is held for.
        part->lines.text.clear();
        part->lines.ends.clear();
    }
    return parts;
}

std::vector<std::size_t> LogQueue::MergeLines(const Parts& parts, Clock::rep cut) {
    // Merged by when each line was queued: what one thread logged after
    // another comes after it here too.
    std::vector<std::size_t> next(parts.size(), 0);
    for (;;) {
        std::size_t first = parts.size();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const Lines& held = parts[i]->held;
            if (next[i] < held.ends.size() && held.ends[next[i]].first < cut &&
                (first == parts.size() ||
                 held.ends[next[i]].first < parts[first]->held.ends[next[first]].first)) {
                first = i;
            }
        }
        if (first == parts.size()) {
            return next;
        }
        const Lines& held = parts[first]->held;
        const std::size_t begin = next[first] == 0 ? 0 : held.ends[next[first] - 1].second;
        writing_.append(held.text, begin, held.ends[next[first]].second - begin);
        ++next[first];
    }
}

void LogQueue::ReleaseLines(const Parts& parts, const std::vector<std::size_t>& taken) {
    std::vector<const Part*> gone;
    gone.reserve(parts.size());
    std::size_t freed = 0;
    bool heldBack = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        Part& part = *parts[i];
        Lines& held = part.held;
        if (taken[i] != 0) {
            const std::size_t written = held.ends[taken[i] - 1].second;
            writingRoom_ += written;
            held.text.erase(0, written);
            held.ends.erase(held.ends.begin(),
                            held.ends.begin() + static_cast<std::ptrdiff_t>(taken[i]));
            for (auto& mark : held.ends) {
                mark.second -= written;
            }
        }
        heldBack = heldBack || !held.ends.empty();
        const std::lock_guard<std::mutex> lock(part.mutex);
        if (part.ended && held.ends.empty() && part.lines.ends.empty()) {
            freed += std::exchange(part.room, 0);
            gone.push_back(&part);
        }
    }
    room_ += freed;
    if (heldBack) {
        pending_ = true;  // the next round writes them
    }
    if (gone.empty()) {
        return;
    }
    const std::lock_guard<std::mutex> lock(partsMutex_);
    parts_.erase(std::remove_if(parts_.begin(), parts_.end(),
                                [&](const std::shared_ptr<Part>& part) {
                                    return std::find(gone.begin(), gone.end(), part.get()) !=
                                           gone.end();
                                }),
                 parts_.end());
}

// The count of lines dropped since the last count, if any, after the
// round's lines.
void LogQueue::AppendDropped() {
    const std::size_t dropped = droppedSince_.exchange(0);
    if (dropped == 0) {
        return;
    }
    char line[160];
    const int n = std::snprintf(line, sizeof line,
                                "%s: %zu log lines dropped: the log was not read fast enough\n",
                                kProgram, dropped);
    try {
        writing_.append(line, static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        droppedSince_ += dropped;
        throw;
    }
}

// After a round that memory ran out in: the lines the writer held, and
// those of the round, are dropped.
void LogQueue::DropHeld() {
    std::size_t dropped = 0;
    std::size_t freed = std::exchange(writingRoom_, 0);
    {
        const std::lock_guard<std::mutex> lock(partsMutex_);
        for (const std::shared_ptr<Part>& part : parts_) {
            Lines& held = part->held;
            dropped += held.ends.size();
            freed += held.text.size();
            std::string().swap(held.text);
            decltype(held.ends)().swap(held.ends);
        }
    }
    // Lines of the round already in the writer's buffer were held too.
    std::string().swap(writing_);
    room_ += freed;
    droppedSince_ += dropped;
    droppedTotal_ += dropped;
}

bool LogQueue::CaptureStderr(std::string* error) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        *error = std::string("cannot make the log's pipe: ") + std::strerror(errno);
        return false;
    }
    const int flags = fcntl(ends[1], F_GETFL);
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (flags < 0 || fcntl(ends[1], F_SETFL, flags | O_NONBLOCK) != 0 || saved < 0 ||
        dup2(ends[1], STDERR_FILENO) < 0) {
        *error = std::string("cannot point stderr at the log's pipe: ") + std::strerror(errno);
        close(ends[0]);
        close(ends[1]);
        if (saved >= 0) {
            close(saved);
        }
        return false;
    }
    close(ends[1]);
    captured_ = saved;
    try {
        reader_ = std::thread([this, fd = ends[0]] {
            NameThisThread("log");
            ReadCaptured(fd);
        });
    } catch (const std::system_error& e) {
        *error = std::string("cannot start the log's thread: ") + e.what();
        dup2(captured_, STDERR_FILENO);
        close(captured_);
        captured_ = -1;
        close(ends[0]);
        return false;
    }
    return true;
}

void LogQueue::Close(std::chrono::milliseconds flushFor) {
    if (captured_ >= 0) {
        // Descriptor 2 held the pipe's only writing end: the reader gets
        // to its end once it has taken what is in it.
        dup2(captured_, STDERR_FILENO);
        close(captured_);
        captured_ = -1;
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) {
            return;
        }
        deadline_ = (Clock::now() + flushFor).time_since_epoch().count();
        hasDeadline_ = true;
        closing_ = true;
    }
    wake_.notify_all();
    if (closeEvent_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(closeEvent_, &one, sizeof one);
    }
    if (writer_.joinable()) {
        writer_.join();
    }
    for (int* fd : {&out_, &closeEvent_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void LogQueue::Write() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        writerWaiting_ = true;
        wake_.wait(lock, [this] { return closing_ || pending_ || droppedSince_ != 0; });
        writerWaiting_ = false;
        if (!closing_) {
            lock.unlock();
            std::this_thread::sleep_for(kBatchTime);
            lock.lock();
        }
        // Read before the parts are taken: a line pushed once the close has
        // begun is dropped, so the last round takes every line there is.
        const bool closing = closing_;
        lock.unlock();
        pending_ = false;
        writing_.clear();
        try {
            TakeLines(closing);
        } catch (const std::bad_alloc&) {
            // The round's lines are dropped and counted, and the next
            // round goes on; the writer's memory is let go.
            DropHeld();
        }
        const std::size_t linesEnd = writing_.size();
        try {
            AppendDropped();
        } catch (const std::bad_alloc&) {
            // The count waits for the next round.
        }
        std::size_t done = 0;
        const bool written = writing_.empty() || WriteOut(writing_, &done);
        room_ += std::exchange(writingRoom_, 0);
        if (!written) {
            // Given up: the round's lines not written whole are dropped,
            // and what is left is not written either.
            const auto from =
                writing_.begin() + static_cast<std::ptrdiff_t>(std::min(done, linesEnd));
            droppedTotal_ += static_cast<std::size_t>(
                std::count(from, writing_.begin() + static_cast<std::ptrdiff_t>(linesEnd), '\n'));
            writing_.clear();
            try {
                droppedTotal_ += TakeLines(true);
            } catch (const std::bad_alloc&) {
                DropHeld();
            }
            return;
        }
        if (closing) {
            return;
        }
        lock.lock();
    }
}

bool LogQueue::WriteOut(const std::string& text, std::size_t* written) {
    std::size_t& done = *written;
    while (done < text.size()) {
        // Until the close sets a deadline, the writer waits for the
        // descriptor or the close's event, however long that takes.
        int wait = closeEvent_ >= 0 ? -1 : kPollStepMillis;
        if (hasDeadline_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                Clock::time_point(Clock::duration(deadline_.load())) - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            wait = static_cast<int>(std::min<long long>(left.count(), kPollStepMillis));
        }
        // Once the deadline is set the event has done its work (and stays
        // readable).
        pollfd ready[] = {{out_, POLLOUT, 0}, {closeEvent_, POLLIN, 0}};
        const int polled = poll(ready, closeEvent_ >= 0 && !hasDeadline_ ? 2 : 1, wait);
        if (polled < 0 && errno != EINTR) {
            return false;
        }
        if ((ready[0].revents & (POLLERR | POLLNVAL)) != 0) {
            return false;  // nobody can read it any more: nothing to wait for
        }
        if ((ready[0].revents & POLLOUT) == 0) {
            continue;  // the close came, or the time to look for it
        }
        const ssize_t n =
            write(out_, text.data() + done, std::min(kWriteChunk, text.size() - done));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void LogQueue::ReadCaptured(int fd) {
    std::string pending;
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        try {
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t begin = 0;
            for (;;) {
                const std::size_t end = pending.find('\n', begin);
                if (end != std::string::npos && end - begin <= kLogLineMax) {
                    Push(pending.substr(begin, end - begin));
                    begin = end + 1;
                } else if (pending.size() - begin > kLogLineMax) {
                    // A line longer than a line may be is cut where it
                    // must be, wherever the reads happened to end.
                    Push(pending.substr(begin, kLogLineMax));
                    begin += kLogLineMax;
                } else {
                    break;
                }
            }
            pending.erase(0, begin);
        } catch (const std::bad_alloc&) {
            // What was read and not yet queued is one line lost.
            std::string().swap(pending);
            Drop();
        }
    }
    if (!pending.empty()) {
        Push(pending);
    }
    close(fd);
}

namespace {

constexpr long kNanosPerMilli = 1000000;

// Now in UTC as RFC 3339 with milliseconds: 2026-01-31T23:59:59.123Z. The
// thread keeps the text and makes it again only when the millisecond has
// changed, the date and time only when the second has.
void AppendUtcNow(std::string* out) {
    struct Shown {
        char text[40];
        std::size_t secondsLength = 0;
        std::size_t length = 0;
        time_t second = -1;
        long milli = -1;
    };
    thread_local Shown shown;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long milli = now.tv_nsec / kNanosPerMilli;
    if (now.tv_sec != shown.second) {
        tm parts{};
        gmtime_r(&now.tv_sec, &parts);
        shown.secondsLength =
            std::strftime(shown.text, sizeof shown.text, "%Y-%m-%dT%H:%M:%S", &parts);
        shown.second = now.tv_sec;
        shown.milli = -1;
    }
    if (milli != shown.milli) {
        const int n = std::snprintf(shown.text + shown.secondsLength,
                                    sizeof shown.text - shown.secondsLength, ".%03ldZ", milli);
        shown.length = shown.secondsLength + static_cast<std::size_t>(n);
        shown.milli = milli;
    }
    out->append(shown.text, shown.length);
}

void AppendNumber(long long number, std::string* out) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
    out->append(digits, end.ptr);
}

}  // namespace

void BuildLogLine(std::string_view text, std::string* out) {
    AppendUtcNow(out);
    *out += ' ';
    out->append(text);
}

void BuildRequestLogLine(const RequestLogFields& fields, std::string* out) {
    AppendUtcNow(out);
    *out += ' ';
    out->append(fields.peer);
    *out += ' ';
    AppendPrintable(fields.method, false, out);
    *out += ' ';
    out->append(fields.target);
    *out += " status=";
    AppendNumber(fields.status, out);
    *out += " code=";
    AppendNumber(fields.code, out);
    *out += ' ';
    AppendNumber(fields.micros, out);
    *out += "us";
    if (!fields.problem.empty()) {
        *out += ": ";
        AppendPrintable(fields.problem, true, out);
    }
}

void BuildWithheldLogLine(int status, std::size_t withheld, unsigned perSecond, std::string* out) {
    AppendUtcNow(out);
    *out += " - ";
    AppendNumber(static_cast<long long>(withheld), out);
    *out += " more lines for requests without the token ";
    if (status == 0) {
        *out += "(connections closed)";
    } else {
        *out += "answered ";
        AppendNumber(status, out);
    }
    *out += " not logged (at most ";
    AppendNumber(perSecond, out);
    *out += " a second each)";
}

void BuildCountedLogLine(std::string_view text, std::size_t count, std::string* out) {
    BuildLogLine(text, out);
    *out += " (";
    AppendNumber(static_cast<long long>(count), out);
    *out += " since the last such line)";
}

}  // namespace orvahost
