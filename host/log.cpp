#include "host/log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orvahost {

namespace {

using Clock = std::chrono::steady_clock;

// A pipe that has room for anything takes a write of a page at once.
constexpr std::size_t kWriteChunk = 4096;
constexpr int kPollStepMillis = 100;
constexpr std::size_t kReadChunk = 4096;
// The writer gathers what comes in this long into one write: a busy server
// then costs the log a system call per batch, not per line.
constexpr auto kBatchTime = std::chrono::milliseconds(5);

}  // namespace

LogQueue::LogQueue(int fd, std::size_t queueBytes)
    : out_(fcntl(fd, F_DUPFD_CLOEXEC, 0)), queueBytes_(queueBytes), writer_([this] { Write(); }) {}

LogQueue::~LogQueue() {
    Close(std::chrono::milliseconds(0));
}

void LogQueue::Push(const std::string& line) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closing_ || lines_.size() + line.size() + 1 > queueBytes_) {
            ++droppedSince_;
            ++droppedTotal_;
            return;
        }
        lines_ += line;
        lines_ += '\n';
        if (!writerWaiting_) {
            return;  // it takes this line with the rest of its batch
        }
    }
    wake_.notify_one();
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
    reader_ = std::thread([this, fd = ends[0]] { ReadCaptured(fd); });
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
        closing_ = true;
        deadline_ = (Clock::now() + flushFor).time_since_epoch().count();
        hasDeadline_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
}

void LogQueue::Write() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        writerWaiting_ = true;
        wake_.wait(lock, [this] { return closing_ || !lines_.empty() || droppedSince_ != 0; });
        writerWaiting_ = false;
        if (!closing_) {
            lock.unlock();
            std::this_thread::sleep_for(kBatchTime);
            lock.lock();
        }
        writing_.clear();
        writing_.swap(lines_);
        const std::size_t dropped = std::exchange(droppedSince_, 0);
        const bool closing = closing_;
        lock.unlock();
        if (dropped != 0) {
            writing_ += "zefhost: " + std::to_string(dropped) +
                        " log lines dropped: the log was not read fast enough\n";
        }
        const bool written = writing_.empty() || WriteOut(writing_);
        lock.lock();
        if (!written) {
            // Given up at the close: what is left is not written either.
            droppedTotal_ +=
                static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), '\n'));
            lines_.clear();
            return;
        }
        if (closing && lines_.empty()) {
            return;
        }
    }
}

bool LogQueue::WriteOut(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        int wait = kPollStepMillis;
        if (hasDeadline_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                Clock::time_point(Clock::duration(deadline_.load())) - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            wait = static_cast<int>(std::min<long long>(left.count(), kPollStepMillis));
        }
        pollfd ready = {out_, POLLOUT, 0};
        const int polled = poll(&ready, 1, wait);
        if (polled < 0 && errno != EINTR) {
            return false;
        }
        if (polled <= 0) {
            continue;
        }
        if ((ready.revents & (POLLERR | POLLNVAL)) != 0) {
            return false;  // nobody can read it any more: nothing to wait for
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
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t begin = 0;
        for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos;
             begin = end + 1) {
            Push(pending.substr(begin, end - begin));
        }
        pending.erase(0, begin);
        if (pending.size() >= kLogLineMax) {
            Push(pending.substr(0, kLogLineMax));
            pending.clear();
        }
    }
    if (!pending.empty()) {
        Push(pending);
    }
    close(fd);
}

}  // namespace orvahost
