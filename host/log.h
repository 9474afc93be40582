#pragma once

// The serving mode's log: lines go to a bounded queue in memory that one
// thread writes out, so that a reader of the log that stops (a full pipe, a
// stopped terminal) never holds up a request or a signal. When the queue is
// full a line is dropped and counted, and the count is written once the
// writer gets through again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace orvahost {

constexpr std::size_t kDefaultLogQueueBytes = 1024 * 1024;
// A line that something writes to stderr without a line break is cut here.
constexpr std::size_t kLogLineMax = 4096;

class LogQueue {
public:
    // Writes to a duplicate of `fd` (stderr, as a rule), holding at most
    // `queueBytes` of lines not yet written.
    explicit LogQueue(int fd, std::size_t queueBytes = kDefaultLogQueueBytes);
    // Close() with no time to write what is left.
    ~LogQueue();
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // One line, without its line break; from any thread, never waits for
    // the writer.
    void Push(const std::string& line);

    // Points descriptor 2 at a pipe that a thread of the queue reads, so
    // that whatever the process writes to stderr (a module's log lines
    // among it) is queued as lines too; a write that finds the pipe full is
    // dropped by the writer's system call, never waited for. False with a
    // message when the pipe cannot be made; stderr is then left alone.
    bool CaptureStderr(std::string* error);

    // Gives stderr back, writes what is queued for at most `flushFor`, and
    // ends the queue's threads; lines pushed after it are dropped.
    void Close(std::chrono::milliseconds flushFor);

    // Lines dropped so far (a full queue, or not written at the close).
    std::size_t Dropped() const { return droppedTotal_; }

private:
    void Write();
    void ReadCaptured(int fd);
    // Writes all of `text`, waiting for the descriptor at most until the
    // close's deadline once there is one. False when it gave up.
    bool WriteOut(const std::string& text);

    int out_ = -1;
    const std::size_t queueBytes_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Lines not yet written, each with its line break; the writer swaps it
    // with its own buffer, so that neither is allocated again once grown.
    std::string lines_;
    std::string writing_;
    std::size_t droppedSince_ = 0;  // since the last count was written
    std::atomic<std::size_t> droppedTotal_{0};
    bool closing_ = false;
    bool writerWaiting_ = false;  // asleep until a line comes
    std::atomic<std::chrono::steady_clock::rep> deadline_{0};
    std::atomic<bool> hasDeadline_{false};
    int captured_ = -1;  // stderr as it was, while captured
    std::thread reader_;
    std::thread writer_;
};

}  // namespace orvahost
