#pragma once

// The serving mode's log: lines go to a bounded queue in memory that one
// thread writes out, so that a reader of the log that stops (a full pipe, a
// stopped terminal) never holds up a request or a signal. When the queue is
// full a line is dropped and counted, and the count is written once the
// writer gets through again. Each thread queues its lines in a part of the
// queue of its own, so that threads logging at once do not wait for each
// other; the writer puts the parts' lines back in the order they came.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvahost {

// What the host's own lines start with, before ": ".
constexpr char kProgram[] = "zefhost";

constexpr std::size_t kDefaultLogQueueBytes = 1024 * 1024;
// A line that something writes to stderr without a line break is cut here.
constexpr std::size_t kLogLineMax = 4096;

// Names the calling thread as ps, top and a core dump show it (at most 15
// characters). A name that cannot be set is no fault.
void NameThisThread(const char* name);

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
    struct Part;
    // A part's lines as the writer took them: the text, each with its line
    // break, and when each was queued and where it ends.
    struct Lines {
        std::string text;
        std::vector<std::pair<std::chrono::steady_clock::rep, std::size_t>> ends;
    };

    Part& ThisThreadsPart();
    // Takes a part of `size` bytes of the queue's room for a line, with some
    // to spare for the next; false when the queue is full.
    bool TakeRoom(Part& part, std::size_t size);
    void Drop();
    bool Queue(const std::string& line);
    void AppendDropped();
    void DropHeld();
    // Takes the lines of every part, in the order they were queued, into
    // writing_: those queued before the call, or `all`; the number taken.
    std::size_t TakeLines(bool all);
    // Its three steps. Moves each part's new lines to those it holds for
    // the writer; the parts.
    using Parts = std::vector<std::shared_ptr<Part>>;
    Parts GatherLines();
    // Appends the held lines queued before `cut` to writing_, in the order
    // they were queued; how many of each part's it took.
    std::vector<std::size_t> MergeLines(const Parts& parts, std::chrono::steady_clock::rep cut);
    // Lets go of the lines taken, and of the parts of ended threads that
    // hold nothing more, with the room they held.
    void ReleaseLines(const Parts& parts, const std::vector<std::size_t>& taken);
    void Write();
    void ReadCaptured(int fd);
    // Writes all of `text`, waiting for the descriptor at most until the
    // close's deadline once there is one. False when it gave up; `written`
    // says how much of it was written all the same.
    bool WriteOut(const std::string& text, std::size_t* written);

    int out_ = -1;
    int closeEvent_ = -1;  // wakes a writer waiting for `out_` at the close
    const std::size_t queueBytes_;
    const std::size_t roomStep_;  // what a part takes of the room at a time
    // Tells this queue's parts from those of a queue that was at the same
    // address before.
    const std::uint64_t id_;
    std::mutex partsMutex_;
    std::vector<std::shared_ptr<Part>> parts_;
    // The queue's bytes that neither a part nor a line not yet written
    // holds, and whether any line may be waiting to be taken.
    std::atomic<std::size_t> room_;
    std::atomic<bool> pending_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    // The writer's buffer, kept between rounds so that it is not
    // allocated again once grown, and the room its lines hold until they
    // are written (the writer's alone).
    std::string writing_;
    std::size_t writingRoom_ = 0;
    std::atomic<std::size_t> droppedSince_{0};  // since the last count was written
    std::atomic<std::size_t> droppedTotal_{0};
    std::atomic<bool> closing_{false};
    bool writerWaiting_ = false;  // asleep until a line comes
    std::atomic<std::chrono::steady_clock::rep> deadline_{0};
    std::atomic<bool> hasDeadline_{false};
    int captured_ = -1;  // stderr as it was, while captured
    std::thread reader_;
    std::thread writer_;
};

// ---- the serving mode's lines -----------------------------------------------
// Every line the transport logs is made here, from the fields it hands over:
// a time stamp (UTC, RFC 3339 with milliseconds) and the text. Each builder
// appends to `out`, which the caller keeps between lines so that a line
// costs no allocation of its own.

// What a request's line says.
struct RequestLogFields {
    std::string_view peer;    // "ADDR:PORT"
    std::string_view method;  // as sent: made printable here
    std::string_view target;  // "API vVERSION METHOD", or the path
    int status = 0;
    int code = 0;              // the envelope's error code, 0 for success
    long long micros = 0;      // from the head's arrival to the reply
    std::string_view problem;  // why a request was refused; may be empty
};

// "TIME TEXT".
void BuildLogLine(std::string_view text, std::string* out);
// "TIME PEER METHOD TARGET status=S code=C Nus[: PROBLEM]".
void BuildRequestLogLine(const RequestLogFields& fields, std::string* out);
// "TIME - N more lines ... not logged (at most P a second each)": the lines
// withheld for requests without the token, by status (0: a connection
// closed without a reply).
void BuildWithheldLogLine(int status, std::size_t withheld, unsigned perSecond, std::string* out);
// "TIME TEXT (N since the last such line)": an event logged at most once in
// a while, with the count of those it stands for.
void BuildCountedLogLine(std::string_view text, std::size_t count, std::string* out);

}  // namespace orvahost
