#include "host/http_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "host/http_front.h"
#include "host/reply_head.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace orvahost {

namespace {

using Clock = std::chrono::steady_clock;
// A connection's socket, bound to its loop's own executor type: no type-erased
// executor in the socket or in each operation waiting on it, which an idle
// connection would carry and every completion would go through.
using Socket = tcp::socket::rebind_executor<asio::io_context::executor_type>::other;

// A connection's deadline while nothing it does is timed.
constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();
// A loop's thread makes a call itself, which saves waking another thread
// for it; a call that takes longer than this has the loop go on on a new
// thread, so that a handler that blocks holds up its own request only. The
// watchdog looks this often while calls are being made, and sleeps once
// none has been for the quiet time.
constexpr auto kHandOnAfter = std::chrono::milliseconds(2);
constexpr auto kWatchInterval = std::chrono::milliseconds(1);
constexpr unsigned kQuietWatches = 100;
// A loop's call state once the watchdog has given the loop to another thread.
constexpr Clock::rep kHandedOn = -1;
using HttpRequest = http::request<http::string_body>;
using RequestParser = http::request_parser<http::string_body>;

constexpr char kChunked[] = "chunked";
constexpr char kRetryAfterSeconds[] = "1";
constexpr char kNullDevice[] = "/dev/null";
constexpr int kHttpVersion = 11;

// A complete head plus the start of what follows it; the parser takes the
// body out of the buffer as it goes, so the buffer never holds more.
constexpr std::size_t kReadBufferLimit = 2 * kHttpHeadLimit;
// After a reply that ends a connection whose request was not read to its
// end, what the client still sends is read and dropped, within these bounds:
// closing with unread data makes the kernel answer with a reset, which can
// destroy the reply before the client has read it.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainLimit = 1024 * 1024;
constexpr std::size_t kDrainChunk = 16 * 1024;
// Connection events (refused, displaced, out of descriptors) are logged at
// most once in this interval each, and requests without the token a few
// times in it per status, so that a flood of them cannot flood the log.
constexpr auto kRefusalLogInterval = std::chrono::seconds(1);
// A failed accept that could not shed the pending connection is retried
// after this pause.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr unsigned kMinHandlerThreads = 4;
constexpr unsigned kHandlerThreadsPerCore = 2;
// Each worker checks its connections' deadlines this many times per the
// shortest timeout, within these bounds.
constexpr int kSweepsPerTimeout = 4;
constexpr std::chrono::milliseconds kMinSweep(10);
constexpr std::chrono::milliseconds kMaxSweep(250);
constexpr long kNanosPerMilli = 1000000;
// Read buffers kept by each worker for its connections to share between
// requests; an idle connection holds none.
constexpr std::size_t kSpareBuffersPerWorker = 64;
constexpr std::size_t kClosedBeforeTrim = 1000;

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

// The thread's one log line under construction: its capacity stays, so a
// line costs no allocation of its own.
std::string& ThreadLogLine() {
    thread_local std::string line;
    line.clear();
    return line;
}

void AppendNumber(long long number, std::string* out) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
    out->append(digits, end.ptr);
}

std::string EndpointText(const asio::ip::address& address, int port) {
    const std::string host = address.to_string();
    return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// What the front reads of a parsed request; views into it. The view lives
// in the thread and keeps its vector's room, so the two or three looks the
// front takes at each request allocate nothing; each look is over before
// the thread takes another.
const FrontRequest& FrontView(const HttpRequest& request) {
    thread_local FrontRequest view;
    view.method = request.method_string();
    view.target = request.target();
    view.headers.clear();
    for (const auto& field : request) {
        view.headers.emplace_back(field.name_string(), field.value());
    }
    view.body = request.body();
    return view;
}

// The transport's own refusals, by the HTTP library's names.
Answer Refusal(http::status status, int code, std::string problem) {
    return orvahost::Refusal(static_cast<int>(status), code, std::move(problem));
}

// The reply to a request the parser could not take; all of them end the
// connection, since where the next request would start is unknown.
Answer ParseRefusal(const beast::error_code& ec, std::size_t bodyLimit) {
    Answer answer;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        answer = Refusal(http::status::request_header_fields_too_large, kErrorBadParameter,
                         "request head over " + std::to_string(kHttpHeadLimit) + " bytes");
    } else if (ec == http::error::body_limit) {
        answer = Refusal(http::status::payload_too_large, kErrorBadParameter,
                         "body over the limit of " + std::to_string(bodyLimit) + " bytes");
    } else {
        answer = Refusal(http::status::bad_request, kErrorBadParameter,
                         "not a request the server can read: " + ec.message());
    }
    answer.close = true;
    return answer;
}

// RFC 9112: chunked is the only coding the server reads, so a request
// naming any other, or a list (which would put another before it), cannot be
// framed and is not read further. Refused requests are answered and closed.
std::optional<Answer> TransferCodingRefusal(const HttpRequest& request) {
    const std::size_t fields = request.count(http::field::transfer_encoding);
    if (fields == 0) {
        return std::nullopt;
    }
    Answer answer;
    if (request.count(http::field::content_length) != 0 || request.version() < kHttpVersion) {
        answer = Refusal(http::status::bad_request, kErrorBadParameter,
                         "Transfer-Encoding with Content-Length, or in HTTP/1.0");
    } else {
        beast::string_view coding = request[http::field::transfer_encoding];
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
            coding.remove_prefix(1);
        }
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
            coding.remove_suffix(1);
        }
        if (fields == 1 && beast::iequals(coding, kChunked)) {
            return std::nullopt;
        }
        answer = Refusal(http::status::not_implemented, kErrorBadParameter,
                         "Transfer-Encoding other than chunked alone");
    }
    answer.close = true;
    return answer;
}

// Room for the one message a sender has on its way to a loop at a time (a
// handler thread's answer, the accepting thread's new connection), so that
// sending it allocates nothing; a second one while the first is still
// queued gets memory of its own.
class HandBackMemory {
public:
    void* Allocate(std::size_t size) {
        if (size <= sizeof bytes_ && !used_.exchange(true, std::memory_order_acquire)) {
            return bytes_;
        }
        return ::operator new(size);
    }
    void Deallocate(void* pointer) {
        if (pointer == bytes_) {
            used_.store(false, std::memory_order_release);
            return;
        }
        ::operator delete(pointer);
    }

private:
    static constexpr std::size_t kBytes = 512;
    alignas(std::max_align_t) unsigned char bytes_[kBytes];
    std::atomic<bool> used_{false};
};

template <class T>
struct HandBackAllocator {
    using value_type = T;
    explicit HandBackAllocator(HandBackMemory* into) : memory(into) {}
    template <class U>
    HandBackAllocator(const HandBackAllocator<U>& other) : memory(other.memory) {}
    T* allocate(std::size_t n) { return static_cast<T*>(memory->Allocate(n * sizeof(T))); }
    void deallocate(T* pointer, std::size_t) { memory->Deallocate(pointer); }
    template <class U>
    bool operator==(const HandBackAllocator<U>& other) const {
        return memory == other.memory;
    }
    template <class U>
    bool operator!=(const HandBackAllocator<U>& other) const {
        return memory != other.memory;
    }
    HandBackMemory* memory;
};

// Runs handlers on threads of their own, taking at most `queueLimit` jobs
// beyond those an idle thread takes at once; a job that does not fit is refused at once, never
// waited for. A caller may also make a call itself in the room of an idle thread, so that at
// most `threads` calls run at once either way. Knows which calls are running, so that a stop
// can name the one that did not end.
class HandlerPool {
public:
    // A function and the object it runs on: queueing one allocates
    // nothing. The function takes the object over, so that it decides on
    // which thread the object is let go.
    // It learns the slot of the thread it runs on.
    struct Job {
        void (*run)(std::shared_ptr<void>& on, unsigned slot) = nullptr;
        std::shared_ptr<void> on;
    };

    HandlerPool(unsigned threads, std::size_t queueLimit)
        : queueLimit_(queueLimit), running_(threads), idle_(threads) {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this, i] { Work(i); });
        }
    }
    // Waits for the jobs under way; queued ones are dropped.
    ~HandlerPool() {
        Abandon();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // False when the queue is full or the pool abandoned: the job is not run.
    // `what` names the job; it must stay as it is until the job starts.
    bool TryPost(const std::string& what, Job job) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Jobs an idle thread is about to take do not wait.
            if (done_ || queue_.size() >= idle_ + queueLimit_) {
                return false;
            }
            queue_.push_back(Queued{&what, std::move(job)});
            queued_.store(queue_.size());
        }
        wake_.notify_one();
        return true;
    }

    // Takes the room of an idle thread for a call the caller makes itself;
    // false when none is idle, jobs are waiting or the pool is abandoned.
    // Without the pool's lock: every loop takes room for each of its calls.
    bool TryRunHere() {
        if (queued_.load() != 0 || done_) {
            return false;
        }
        return TakeRoom();
    }
    void DoneHere() {
        idle_.fetch_add(1);
        // A job queued while the room was taken waits for it; the lock
        // makes sure its thread is asleep, or sees the room, before the
        // wake-up.
        if (queued_.load() != 0) {
            { const std::lock_guard<std::mutex> lock(mutex_); }
            wake_.notify_one();
        }
    }

    // Starts no further job; the queued ones are destroyed on this thread.
    void Abandon() {
        std::deque<Queued> dropped;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            dropped.swap(queue_);
            queued_.store(0);
        }
        wake_.notify_all();
    }

    // After Abandon(), for a process about to end without destroying the
    // pool: joins the threads that have ended and detaches those still in
    // a job, so that none is left unaccounted for.
    void LetGo() {
        std::vector<bool> busy;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (const std::string& name : running_) {
                busy.push_back(!name.empty());
            }
        }
        for (std::size_t i = 0; i < threads_.size(); ++i) {
            if (!threads_[i].joinable()) {
                continue;
            }
            if (busy[i]) {
                threads_[i].detach();
            } else {
                threads_[i].join();
            }
        }
    }

    // What each job under way was posted as (calls made by their callers
    // are theirs to name).
    std::vector<std::string> Running() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> names;
        for (const std::string& name : running_) {
            if (!name.empty()) {
                names.push_back(name);
            }
        }
        return names;
    }

private:
    struct Queued {
        const std::string* what;
        Job job;
    };

    bool TakeRoom() {
        std::size_t room = idle_.load();
        do {
            if (room == 0) {
                return false;
            }
        } while (!idle_.compare_exchange_weak(room, room - 1));
        return true;
    }

    void Work(unsigned slot) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // A call made by its caller holds the room of a waiting thread.
            wake_.wait(lock, [this] { return done_ || (!queue_.empty() && TakeRoom()); });
            if (done_) {
                return;
            }
            Queued next = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(queue_.size());
            running_[slot] = *next.what;
            lock.unlock();
            next.job.run(next.job.on, slot);
            next.job.on.reset();
            lock.lock();
            running_[slot].clear();
            idle_.fetch_add(1);
        }
    }

    const std::size_t queueLimit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Queued> queue_;
    std::vector<std::string> running_;  // per thread; empty while it waits
    // Room for a call: threads in no job, less the calls made by callers.
    std::atomic<std::size_t> idle_;
    std::atomic<std::size_t> queued_{0};  // queue_.size(), for a look without the lock
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

// Lets a few lines a second through for each kind and counts the rest,
// which Summaries() then reports once their second is over.
class LineBudget {
public:
    explicit LineBudget(unsigned perSecond) : perSecond_(perSecond) {}

    bool Admit(int kind, Clock::time_point now) {
        const std::lock_guard<std::mutex> lock(mutex_);
        Window& window = windows_[kind];
        if (now - window.start >= kRefusalLogInterval) {
            window.due += std::exchange(window.withheld, 0);
            window.start = now;
            window.logged = 0;
        }
        if (window.logged < perSecond_) {
            ++window.logged;
            return true;
        }
        ++window.withheld;
        return false;
    }

    // (kind, lines withheld) for each kind with lines withheld in a second
    // that is over; those counts start again from zero.
    std::vector<std::pair<int, std::size_t>> Summaries(Clock::time_point now) {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::pair<int, std::size_t>> due;
        for (auto& entry : windows_) {
            Window& window = entry.second;
            if (now - window.start >= kRefusalLogInterval) {
                window.due += std::exchange(window.withheld, 0);
            }
            if (window.due != 0) {
                due.emplace_back(entry.first, std::exchange(window.due, 0));
            }
        }
        return due;
    }

private:
    struct Window {
        Clock::time_point start{};
        unsigned logged = 0;
        std::size_t withheld = 0;  // in the current second
        std::size_t due = 0;       // in seconds that are over, not yet reported
    };
    const unsigned perSecond_;
    std::mutex mutex_;
    std::map<int, Window> windows_;
};

}  // namespace

std::string MakeToken(std::string* error) {
    unsigned char bytes[kTokenBytes];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error = std::string("cannot read the kernel's random source: ") + std::strerror(errno);
            return std::string();
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += kHex[byte >> 4];
        token += kHex[byte & 0xf];
    }
    return token;
}

bool IsUsableToken(const std::string& token) {
    if (token.size() < kMinTokenLength || token.size() > kMaxTokenLength) {
        return false;
    }
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("-._~+/", c) != nullptr;
    });
}

unsigned DefaultHandlerThreads() {
    return std::max(kMinHandlerThreads,
                    kHandlerThreadsPerCore * std::thread::hardware_concurrency());
}

bool IsLoopbackAddress(const std::string& address) {
    beast::error_code ec;
    const asio::ip::address parsed = asio::ip::make_address(address, ec);
    return !ec && parsed.is_loopback();
}

class Session;

// A thread that runs a worker's loop. The loop may be handed on while the
// thread makes a call; the thread then ends once the call does.
struct LoopThread {
    ~LoopThread() {
        if (thread.joinable()) {
            thread.join();
        }
    }
    // What the call the thread is making was made as; empty: none.
    void Name(std::string_view call) {
        const std::lock_guard<std::mutex> lock(nameMutex);
        callName = call;
    }
    std::string CallName() {
        const std::lock_guard<std::mutex> lock(nameMutex);
        return callName;
    }

    std::thread thread;
    std::atomic<bool> done{false};
    // When the call that the thread is making began (0: none), or kHandedOn
    // once the watchdog gave its loop to another thread.
    std::atomic<Clock::rep> callSince{0};
    std::mutex nameMutex;
    std::string callName;
};

// The loop thread this is, if it is one.
LoopThread*& ThisLoopThread() {
    thread_local LoopThread* self = nullptr;
    return self;
}

// An event loop and the connections it serves, run by one thread at a time;
// nothing in it is shared with another thread but the server's settings,
// and what a handler thread touches while it answers a call.
struct Worker {
    // Before the loop, so that sessions its handlers still hold when it
    // goes find the set they leave.
    std::unordered_set<Session*> sessions;
    asio::io_context io{1};
    asio::steady_timer sweep{io};
    // Read buffers and parsers that idle connections gave back, for the
    // next to read with. A handler thread that answers a call itself gives
    // back too, hence the lock.
    std::mutex sparesMutex;
    std::vector<beast::flat_buffer> spareBuffers;
    std::vector<std::unique_ptr<std::optional<RequestParser>>> spareParsers;
    // The thread that runs the loop now.
    std::atomic<LoopThread*> owner{nullptr};
    // For the accepting thread's hand-over of a new connection: memory
    // allocated there for every connection would lie among the socket
    // records that thread makes, which are kept for reuse, and hold the
    // pages they share once the connections are gone.
    HandBackMemory accepted;
};

// What the connection cap weighs of one open connection. The connection
// writes it on its own thread; the accepting thread reads it to choose the
// connection that makes room for a new one.
struct ConnectionState {
    Worker* worker = nullptr;
    // Set and read on the worker's thread only.
    std::weak_ptr<Session> session;
    // Since when it has been waiting for a request: its opening, or the end
    // of its previous reply (a head that trickles in does not count).
    std::atomic<Clock::rep> idleSince{0};
    // It has presented the server's token at least once.
    std::atomic<bool> authenticated{false};
};

// The open connections, for the cap. At the cap a new connection displaces
// the one idle longest among those that never presented the token; one
// that did is never displaced by a newcomer, which has presented nothing.
class ConnectionTable {
public:
    std::size_t Size() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return counted_;
    }
    // Counts a connection as it is accepted; its entry comes with Add, made
    // on its loop's thread.
    void Count() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++counted_;
    }
    void Add(const std::shared_ptr<ConnectionState>& state) {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_.emplace(state.get(), state);
    }
    // A connection that ends; one already taken for a newcomer is out of
    // the count already.
    void Remove(const ConnectionState* state) {
        const std::lock_guard<std::mutex> lock(mutex_);
        counted_ -= open_.erase(state);
    }
    // The connection to close for a newcomer, taken out of the count; null
    // when every connection has presented the token.
    std::shared_ptr<ConnectionState> TakeLongestIdleUnauthenticated() {
        const std::lock_guard<std::mutex> lock(mutex_);
        auto chosen = open_.end();
        Clock::rep oldest = 0;
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            const ConnectionState& state = *it->second;
            if (state.authenticated.load(std::memory_order_relaxed)) {
                continue;
            }
            const Clock::rep since = state.idleSince.load(std::memory_order_relaxed);
            if (chosen == open_.end() || since < oldest) {
                chosen = it;
                oldest = since;
            }
        }
        if (chosen == open_.end()) {
            return nullptr;
        }
        std::shared_ptr<ConnectionState> taken = std::move(chosen->second);
        open_.erase(chosen);
        --counted_;
        return taken;
    }

private:
    mutable std::mutex mutex_;
    std::size_t counted_ = 0;
    std::unordered_map<const ConnectionState*, std::shared_ptr<ConnectionState>> open_;
};

class HttpServer::Impl {
public:
    Impl(const Registry& registry, LogSink log, Settings settings)
        : registry_(registry),
          log_(std::move(log)),
          settings_(std::move(settings)),
          unauthenticatedLines_(settings_.unauthenticatedLinesPerSecond),
          handBackMemory_(MakeHandBackMemory(HandlerThreads())),
          workers_(MakeWorkers(Threads())),
          acceptor_(workers_.front()->io),
          acceptRetry_(workers_.front()->io),
          pool_(HandlerThreads(), settings_.handlerQueue) {}
    ~Impl() {
        if (spare_ >= 0) {
            close(spare_);
        }
    }

    bool Bind(const std::string& address, int port, std::string* error);
    bool Serve();
    void Stop();
    void LimitConnections(std::size_t maxConnections) { settings_.maxConnections = maxConnections; }
    std::vector<std::string> Unfinished() const { return unfinished_; }
    void LetGoOfUnfinished() {
        pool_.LetGo();
        const std::lock_guard<std::mutex> lock(loopsMutex_);
        for (LoopThread& loop : loopThreads_) {
            if (loop.thread.joinable()) {
                if (loop.done) {
                    loop.thread.join();
                } else {
                    loop.thread.detach();
                }
            }
        }
    }

    unsigned HandlerThreads() const {
        return settings_.handlerThreads != 0 ? settings_.handlerThreads : DefaultHandlerThreads();
    }
    unsigned Threads() const {
        if (settings_.threads != 0) {
            return settings_.threads;
        }
        return std::max(1u, std::thread::hardware_concurrency());
    }
    int Port() const { return endpoint_.port(); }
    std::string Endpoint() const { return EndpointText(endpoint_.address(), endpoint_.port()); }

    // The front's steps (host/http_front.h) on the parsed request: at the
    // head, on the loop; once the body is in, on the loop; the call, on a
    // handler thread.
    std::optional<Answer> Screen(const HttpRequest& request) const {
        return front_->Screen(FrontView(request));
    }
    bool PresentsToken(const HttpRequest& request) const {
        return front_->PresentsToken(FrontView(request));
    }
    Decision Handle(const HttpRequest& request) const { return front_->Decide(FrontView(request)); }
    Answer Run(Call& call) const { return front_->Run(call); }
    // Queues a job for a handler thread; false when the queue is full.
    bool Queue(const std::string& what, HandlerPool::Job job) {
        return pool_.TryPost(what, std::move(job));
    }
    // Room for the loop's thread to make a call itself, as a handler thread
    // would; false when the handler threads are all taken.
    bool TryRunHere() { return pool_.TryRunHere(); }
    void DoneHere() { pool_.DoneHere(); }
    // Makes sure the watchdog is looking: a call is being made on a loop.
    void Watch() {
        if (!watchAsleep_.load()) {
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(watchMutex_);
            watchAsleep_.store(false);
        }
        watchWake_.notify_one();
    }
    // Where the handler thread in `slot` makes the message that hands an
    // answer back to a loop.
    HandBackMemory& HandBackMemoryOf(unsigned slot) { return *handBackMemory_[slot]; }

    void Log(const std::string& line) const {
        if (log_) {
            std::string& entry = ThreadLogLine();
            AppendUtcNow(&entry);
            entry += ' ';
            entry += line;
            log_(entry);
        }
    }
    // A request's line: always for one that presented the token, else
    // within the budget for its status.
    void LogRequest(int status, bool presentedToken, const std::string& line) {
        if (Admitted(status, presentedToken)) {
            Log(line);
        }
    }
    bool Admitted(int status, bool presentedToken) {
        return presentedToken || unauthenticatedLines_.Admit(status, Clock::now());
    }
    // A line that already starts with its time.
    void LogEntry(const std::string& entry) const {
        if (log_) {
            log_(entry);
        }
    }
    const Settings& settings() const { return settings_; }
    bool Stopping() const { return stopping_; }
    Clock::time_point StopDeadline() const { return stopDeadline_; }
    void Closed(const ConnectionState* state) { connections_.Remove(state); }

private:
    static std::vector<std::unique_ptr<HandBackMemory>> MakeHandBackMemory(unsigned count) {
        std::vector<std::unique_ptr<HandBackMemory>> memory;
        for (unsigned i = 0; i < count; ++i) {
            memory.push_back(std::make_unique<HandBackMemory>());
        }
        return memory;
    }
    static std::vector<std::unique_ptr<Worker>> MakeWorkers(unsigned count) {
        std::vector<std::unique_ptr<Worker>> workers;
        for (unsigned i = 0; i < count; ++i) {
            workers.push_back(std::make_unique<Worker>());
        }
        return workers;
    }
    void Accept();
    void OnAccept(const beast::error_code& ec, Socket socket, Worker& worker);
    // On the loop's thread: the session of a connection accepted for it.
    void Open(Worker& worker, Socket socket, std::string peer);
    // A new connection on its way to its loop.
    struct Welcome {
        using allocator_type = HandBackAllocator<void>;
        allocator_type get_allocator() const noexcept { return allocator_type(&worker->accepted); }
        void operator()() { server->Open(*worker, std::move(socket), std::move(peer)); }

        Impl* server;
        Worker* worker;
        Socket socket;
        std::string peer;
    };
    bool ShedPendingConnection();
    void LogConnectionEvent(std::size_t kind, const std::string& line);
    void LogSummaries(Clock::time_point now);
    void ReleaseFreedMemory();
    void Sweep(Worker& worker);
    bool StartLoop(Worker& worker, LoopThread* from, Clock::rep since);
    void RunLoop(Worker& worker, LoopThread& self);
    void Watchdog();

    const Registry& registry_;
    LogSink log_;
    Settings settings_;
    tcp::endpoint endpoint_;
    // Made once the listening address and port are known.
    std::unique_ptr<Front> front_;

    ConnectionTable connections_;
    LineBudget unauthenticatedLines_;
    std::atomic<bool> stopping_{false};
    std::atomic<Clock::time_point> stopDeadline_{Clock::time_point::max()};
    std::vector<std::string> unfinished_;

    // Only the accept handler touches these; one accept is out at a time.
    std::size_t nextWorker_ = 0;
    enum ConnectionEvent : std::size_t { kRefused, kDisplaced, kOutOfDescriptors, kEventKinds };
    struct EventLog {
        Clock::time_point last{};
        std::size_t since = 0;
    };
    EventLog events_[kEventKinds];
    // Kept open so that, out of descriptors, one can be let go to accept a
    // pending connection and close it: the listener then has nothing ready,
    // instead of a connection it reports again at once.
    int spare_ = -1;
    // The most connections open since memory was last given back; only the
    // first worker's sweep touches it.
    std::size_t peakOpen_ = 0;

    // Before the workers: a hand-back still queued on a loop when it goes
    // gives its memory back here.
    std::vector<std::unique_ptr<HandBackMemory>> handBackMemory_;
    std::vector<std::unique_ptr<Worker>> workers_;
    // After the workers, so that they go before the loop they run on.
    tcp::acceptor acceptor_;
    asio::steady_timer acceptRetry_;
    // After the workers: a handler finishing while the pool goes still
    // posts its answer to a live loop.
    HandlerPool pool_;

    // After the pool and the workers: a loop's thread still making a call
    // when the server goes is waited for first.
    std::mutex loopsMutex_;
    std::condition_variable loopsEnded_;
    std::size_t loopsRunning_ = 0;
    // A list: a thread's entry stays where it is while others come and go.
    std::list<LoopThread> loopThreads_;

    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    bool watchEnd_ = false;
    std::atomic<bool> watchAsleep_{false};
};

// One connection: reads a request, answers it, and reads the next, each step
// an asynchronous operation on its worker's thread. Its deadline is a time
// that the worker's sweep checks, so that no step arms a timer of its own.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(HttpServer::Impl& server, Worker& worker, Socket socket, std::string peer,
            std::shared_ptr<ConnectionState> state)
        : server_(server),
          worker_(worker),
          socket_(std::move(socket)),
          buffer_(kReadBufferLimit),
          peer_(std::move(peer)),
          state_(std::move(state)) {}
    ~Session() {
        worker_.sessions.erase(this);
        server_.Closed(state_.get());
    }

    // On the worker's thread.
    void Start() {
        worker_.sessions.insert(this);
        // A reply is first written in place; a socket that cannot take it
        // then says so instead of holding the loop.
        beast::error_code ignored;
        socket_.non_blocking(true, ignored);
        ReadHead();
    }

    // Ends the connection once the request under way, if any, is answered;
    // on the worker's thread.
    void Shutdown() {
        if (waitingForHead_.load()) {
            Close();
        }
    }

    // Closes the connection when its step is late; on the worker's thread.
    void CheckDeadline(Clock::time_point now) {
        if (now.time_since_epoch().count() < deadline_.load(std::memory_order_relaxed)) {
            return;
        }
        late_ = true;
        Close();
    }

    // Makes room for a newer connection; on the worker's thread.
    void Displace() { Close(); }

private:
    void ExpectWithin(std::chrono::milliseconds time, Clock::time_point now = Clock::now()) {
        deadline_.store((now + time).time_since_epoch().count(), std::memory_order_relaxed);
    }
    void ExpectNothing() { deadline_.store(kNoDeadline, std::memory_order_relaxed); }

    void ReadHead() {
        if (server_.Stopping()) {
            Close();
            return;
        }
        AwaitHead();
        if (buffer_.size() != 0) {
            NewParser();
            ReadHeadIntoBuffer();  // the next request is already in
            return;
        }
        GiveBack();
        WaitForHead(shared_from_this());
    }

    // The connection's state while it waits for a request's head.
    void AwaitHead() {
        presentedToken_ = false;
        const Clock::time_point now = Clock::now();
        state_->idleSince.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        ExpectWithin(server_.settings().headTimeout, now);
        waitingForHead_.store(true);
    }

    // A connection waiting for its next request holds no read buffer: it
    // went back to the worker, and the socket is watched. Watching re-arms
    // the socket's readiness, so bytes already there are seen, and a read is
    // tried only once they are: a read tried at once would, in the usual
    // case, find nothing and cost a call for it.
    static void WaitForHead(std::shared_ptr<Session> self) {
        Session& session = *self;
        session.socket_.async_wait(
            Socket::wait_read, [self = std::move(self)](beast::error_code ec) {
                // A handler thread that armed this wait still holds the lock
                // until it is out of the session: only then may the loop go on
                // with it, and perhaps end it.
                { const std::lock_guard<std::mutex> handedOver(self->handOver_); }
                self->TakeSpares();
                self->NewParser();
                if (ec) {
                    self->OnHead(ec);
                    return;
                }
                self->ReadHeadNow();
            });
    }

    // The socket is readable: the head is read and parsed here, in this
    // handler, rather than by a read whose completion would wait behind
    // another look at every socket of the loop. Whatever is not the whole
    // head in one read (a head in pieces, an end, an error) is left to the
    // asynchronous read, which reports it as always.
    void ReadHeadNow() {
        // As much as the asynchronous read would ask for: what the buffer
        // has room for without growing, at least a small head's worth, so a
        // buffer lent on is no larger than a request needed.
        const std::size_t room = beast::read_size(buffer_, buffer_.max_size());
        beast::error_code ec;
        const std::size_t got = room == 0 ? 0 : socket_.read_some(buffer_.prepare(room), ec);
        if (ec || got == 0) {
            ReadHeadIntoBuffer();
            return;
        }
        buffer_.commit(got);
        RequestParser& parser = **parser_;
        buffer_.consume(parser.put(buffer_.data(), ec));
        if (ec == http::error::need_more) {
            ReadHeadIntoBuffer();
            return;
        }
        OnHead(ec);
    }

    void ReadHeadIntoBuffer() {
        http::async_read_header(
            socket_, buffer_, **parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHead(ec); });
    }

    // What the next request is read with, lent by the worker where it has
    // some: a buffer and a parser, in one look at the worker's spares.
    void TakeSpares() {
        if (buffer_.capacity() != 0 && parser_) {
            return;
        }
        const std::lock_guard<std::mutex> lock(worker_.sparesMutex);
        if (buffer_.capacity() == 0 && !worker_.spareBuffers.empty()) {
            buffer_ = std::move(worker_.spareBuffers.back());
            worker_.spareBuffers.pop_back();
        }
        if (!parser_ && !worker_.spareParsers.empty()) {
            parser_ = std::move(worker_.spareParsers.back());
            worker_.spareParsers.pop_back();
        }
    }

    // A fresh parser for the next request, in memory the worker lends.
    void NewParser() {
        if (!parser_) {
            TakeSpares();
        }
        if (!parser_) {
            parser_ = std::make_unique<std::optional<RequestParser>>();
        }
        RequestParser& parser = parser_->emplace();
        parser.header_limit(static_cast<std::uint32_t>(kHttpHeadLimit));
        parser.body_limit(server_.settings().bodyLimit);
    }

    // Before the wait for the next request: what the previous one was read
    // with goes back to the worker.
    void GiveBack() {
        if (parser_) {
            parser_->reset();
        }
        if (!parser_ && buffer_.capacity() == 0) {
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(worker_.sparesMutex);
            if (parser_ && worker_.spareParsers.size() < kSpareBuffersPerWorker) {
                worker_.spareParsers.push_back(std::move(parser_));
            }
            if (buffer_.capacity() != 0 && worker_.spareBuffers.size() < kSpareBuffersPerWorker) {
                worker_.spareBuffers.push_back(std::move(buffer_));
            }
        }
        parser_.reset();
        buffer_ = beast::flat_buffer(kReadBufferLimit);
    }

    void OnHead(beast::error_code ec) {
        waitingForHead_.store(false);
        ExpectNothing();
        started_ = Clock::now();
        if (late_) {
            // An idle kept-alive connection ends silently; a head cut short
            // is worth a line.
            if (buffer_.size() > 0 || (*parser_)->got_some()) {
                LogEvent("closed: the request head did not arrive within " +
                         std::to_string(server_.settings().headTimeout.count()) + " ms");
            }
            return;
        }
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
            Close();
            return;
        }
        if (ec) {
            Reply(ParseRefusal(ec, server_.settings().bodyLimit));
            return;
        }
        const HttpRequest& request = (*parser_)->get();
        presentedToken_ = server_.PresentsToken(request);
        if (presentedToken_) {
            state_->authenticated.store(true, std::memory_order_relaxed);
        }
        // Whatever comes after the body is a trailer: read, never taken as
        // a header.
        headFields_ = static_cast<std::uint32_t>(std::distance(request.begin(), request.end()));
        if (std::optional<Answer> refusal = TransferCodingRefusal(request)) {
            Reply(std::move(*refusal));
            return;
        }
        std::optional<Answer> refusal = server_.Screen(request);
        if (refusal) {
            refusal->close = !(*parser_)->is_done();
            Reply(std::move(*refusal));
            return;
        }
        if ((*parser_)->is_done()) {
            Respond();
            return;
        }
        if (beast::iequals(request[http::field::expect], "100-continue")) {
            auto proceed = std::make_shared<http::response<http::empty_body>>(
                http::status::continue_, kHttpVersion);
            ExpectWithin(server_.settings().writeTimeout);
            http::async_write(
                socket_, *proceed,
                [self = shared_from_this(), proceed](beast::error_code written, std::size_t) {
                    if (written || self->late_) {
                        self->Close();
                        return;
                    }
                    self->ReadBody();
                });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        ExpectWithin(server_.settings().bodyTimeout);
        http::async_read(
            socket_, buffer_, **parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
    }

    void OnBody(beast::error_code ec) {
        ExpectNothing();
        if (late_) {
            LogEvent("closed: the request body did not arrive within " +
                     std::to_string(server_.settings().bodyTimeout.count()) + " ms");
            return;
        }
        if (ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec == asio::error::bad_descriptor) {
            Close();
            return;
        }
        if (ec) {
            Reply(ParseRefusal(ec, server_.settings().bodyLimit));
            return;
        }
        DropTrailers();
        Respond();
    }

    // The parser adds a chunked body's trailer fields to the headers; they
    // come after the head's, and go.
    void DropTrailers() {
        HttpRequest& request = (*parser_)->get();
        auto field = request.begin();
        for (std::size_t i = 0; i < headFields_ && field != request.end(); ++i) {
            ++field;
        }
        while (field != request.end()) {
            field = request.erase(field);
        }
    }

    // Answers the complete request: what the host decides itself at once,
    // a handler's call on a handler thread. Whatever the host fails at while
    // answering costs this request a 500, not the server its thread.
    void Respond() {
        Decision checked;
        try {
            checked = server_.Handle((*parser_)->get());
        } catch (const std::exception& e) {
            Reply(HostFailure(e));
            return;
        }
        if (auto* answer = std::get_if<Answer>(&checked)) {
            Reply(std::move(*answer));
            return;
        }
        call_ = std::move(std::get<std::unique_ptr<Call>>(checked));
        if (server_.TryRunHere()) {
            RunHere();
            return;
        }
        // The loop leaves the call alone until the handler thread hands the
        // session back with the answer.
        const bool queued =
            server_.Queue(call_->target, HandlerPool::Job{&Session::RunCall, shared_from_this()});
        if (!queued) {
            Answer busy = Refusal(http::status::service_unavailable, kErrorUnknown,
                                  "every handler thread is busy and the queue is full");
            busy.target = std::move(call_->target);
            call_.reset();
            busy.headers.emplace_back("Retry-After", kRetryAfterSeconds);
            Reply(std::move(busy));
        }
    }

    // The call on the loop's thread, which the watchdog may hand the loop on
    // from meanwhile: this thread then answers from outside the loop.
    void RunHere() {
        LoopThread& self = *ThisLoopThread();
        self.Name(call_->target);
        self.callSince.store(Clock::now().time_since_epoch().count());
        server_.Watch();
        Answer answer = MakeCall();
        const bool handedOn = self.callSince.exchange(0) == kHandedOn;
        self.Name({});
        server_.DoneHere();
        call_.reset();
        if (!handedOn) {
            Reply(std::move(answer));
            return;
        }
        Parked().emplace(Parking{shared_from_this(), std::move(answer)});
    }

    // The answer of a call whose loop was handed on, kept until its thread
    // is out of the loop's handler: a post from inside it would wait in the
    // thread's own queue, which the loop does not look at.
    struct Parking {
        std::shared_ptr<Session> session;
        Answer answer;
    };
    static std::optional<Parking>& Parked() {
        thread_local std::optional<Parking> parked;
        return parked;
    }

public:
    // After each handler that a loop's thread ran: when its loop was handed
    // on meanwhile, posts the answer it parked to the loop, and is true: the
    // thread leaves the loop.
    static bool HandParkedBack() {
        std::optional<Parking>& parked = Parked();
        if (!parked) {
            return false;
        }
        Parking back = std::move(*parked);
        parked.reset();
        Worker& worker = back.session->worker_;
        asio::post(worker.io, [back = std::move(back)]() mutable {
            back.session->Reply(std::move(back.answer));
        });
        return true;
    }

private:
    // On a handler thread. The job holds the session until it hands it back
    // to the loop with the answer, so that the session always ends on its
    // own thread.
    static void RunCall(std::shared_ptr<void>& on, unsigned slot) {
        // The cast copies (C++17 has no moving one), so the job's own hold is
        // let go here, while `self` still keeps the session: its last hold
        // must end on its loop, whose sessions only that loop may touch.
        std::shared_ptr<Session> self = std::static_pointer_cast<Session>(on);
        on.reset();
        Answer answer = self->MakeCall();
        self->call_.reset();
        HandBack back{
            nullptr, std::move(answer), &self->server_.HandBackMemoryOf(slot), Then::kReply, {}};
        if (self->AnswerableHere(back.answer) && AnswerHere(self, &back)) {
            return;
        }
        Worker& worker = self->worker_;
        back.session = std::move(self);
        asio::post(worker.io, std::move(back));
    }

    // What the loop does with a call's answer: all of it (reply, log, wait),
    // or what the handler thread could not.
    enum class Then { kReply, kWriteRest, kWritten };

    // An answer on its way back to the session's loop.
    struct HandBack {
        using allocator_type = HandBackAllocator<void>;
        allocator_type get_allocator() const noexcept { return allocator_type(memory); }
        void operator()() {
            switch (then) {
                case Then::kReply:
                    session->Reply(std::move(answer));
                    return;
                case Then::kWriteRest:
                    session->WriteRest(true);
                    return;
                case Then::kWritten:
                    session->OnWritten(written, true);
                    return;
            }
        }

        std::shared_ptr<Session> session;
        Answer answer;
        HandBackMemory* memory;
        Then then = Then::kReply;
        beast::error_code written;
    };

    // The common answer to a call, which its handler thread writes itself
    // rather than wake the loop for it: an envelope with no headers of its
    // own to a request that keeps the connection and sent nothing after it,
    // while the server is not stopping (a stop's last replies, and a late
    // handler's after the loops are gone, are the loop's to make or drop).
    bool AnswerableHere(const Answer& answer) const {
        return IsPlainEnvelope(answer) && !answer.close && buffer_.size() == 0 &&
               (*parser_)->get().keep_alive() && !server_.Stopping();
    }
    static bool IsPlainEnvelope(const Answer& answer) {
        return answer.contentType == kEnvelopeType && answer.headers.empty() &&
               !answer.body.empty();
    }

    // On the handler thread: logs and writes the answer, readies the
    // connection for its next request and arms the wait for it, which then
    // holds the session. False, with what is left for the loop in `back`,
    // when the write did not go through or the server is stopping.
    static bool AnswerHere(std::shared_ptr<Session>& self, HandBack* back) {
        Session& session = *self;
        const Answer& answer = back->answer;
        session.LogReply((*session.parser_)->get(), answer);
        // Also keeps the session alive until this function is done with it:
        // the wait's handler takes the lock before it goes on.
        const std::lock_guard<std::mutex> lock(session.handOver_);
        if (!session.socket_.is_open()) {
            back->then = Then::kWritten;  // the loop gave up on it
            back->written = asio::error::bad_descriptor;
            return false;
        }
        switch (session.WriteEnvelopeNow(answer.status, answer.body, true, &back->written)) {
            case Sent::kFailed:
                back->then = Then::kWritten;
                return false;
            case Sent::kPart:
                back->then = Then::kWriteRest;
                return false;
            case Sent::kAll:
                break;
        }
        session.AwaitHead();
        // A stop that came after the loop's look at its waiting connections
        // ends this one there.
        if (session.server_.Stopping()) {
            back->then = Then::kWritten;
            return false;
        }
        session.GiveBack();
        WaitForHead(std::move(self));
        return true;
    }

    // The handler's answer to the call under way, on whichever thread makes
    // it.
    Answer MakeCall() {
        try {
            return server_.Run(*call_);
        } catch (const std::exception& e) {
            return HostFailure(e);
        }
    }

    static Answer HostFailure(const std::exception& e) {
        Answer answer = Refusal(http::status::internal_server_error, kErrorUnknown,
                                std::string("the host failed while answering: ") + e.what());
        answer.close = true;
        return answer;
    }

    void Reply(Answer answer) {
        const HttpRequest& request = (*parser_)->get();
        const bool keepAlive =
            !answer.close && !server_.Stopping() && request.keep_alive() && (*parser_)->is_done();
        if (IsPlainEnvelope(answer)) {
            LogReply(request, answer);
            WriteEnvelope(answer.status, answer.body, keepAlive);
            return;
        }
        response_ = std::make_unique<http::response<http::string_body>>();
        response_->version(kHttpVersion);
        response_->result(answer.status);
        response_->set(http::field::content_type,
                       answer.contentType.empty() ? kEnvelopeType : answer.contentType);
        response_->set(http::field::cache_control, kNoStore);
        for (const auto& header : answer.headers) {
            response_->set(header.first, header.second);
        }
        response_->body() = std::move(answer.body);
        response_->keep_alive(keepAlive);
        response_->prepare_payload();

        LogReply(request, answer);

        ExpectWithin(server_.settings().writeTimeout);
        http::async_write(
            socket_, *response_,
            [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                self->OnWritten(ec, keepAlive);
            });
    }

    void LogReply(const HttpRequest& request, const Answer& answer) {
        if (!server_.Admitted(static_cast<int>(answer.status), presentedToken_)) {
            return;
        }
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count();
        std::string& line = ThreadLogLine();
        AppendUtcNow(&line);
        line += ' ';
        line += peer_;
        line += ' ';
        AppendPrintable(request.method_string(), false, &line);
        line += ' ';
        line += answer.target;
        line += " status=";
        AppendNumber(static_cast<int>(answer.status), &line);
        line += " code=";
        AppendNumber(answer.code, &line);
        line += ' ';
        AppendNumber(micros, &line);
        line += "us";
        if (!answer.problem.empty()) {
            line += ": ";
            AppendPrintable(answer.problem, true, &line);
        }
        server_.LogEntry(line);
    }

    // An envelope with no headers of its own, the common reply: its head is
    // made as text and given to the kernel with the envelope in one
    // gathered write at once. Only what the socket does not take then is
    // copied, to wait for it in the session.
    void WriteEnvelope(int status, const std::string& envelope, bool keepAlive) {
        beast::error_code ec;
        if (WriteEnvelopeNow(status, envelope, keepAlive, &ec) == Sent::kPart) {
            WriteRest(keepAlive);
            return;
        }
        OnWritten(ec, keepAlive);
    }

    enum class Sent { kAll, kPart, kFailed };

    // The one gathered write; what the socket did not take goes to
    // `unsent_`.
    Sent WriteEnvelopeNow(int status, const std::string& envelope, bool keepAlive,
                          beast::error_code* ec) {
        std::string& head = ThreadReplyHead();
        AppendEnvelopeHead(status, keepAlive, envelope.size(), &head);
        const std::array<asio::const_buffer, 2> reply{asio::buffer(head), asio::buffer(envelope)};
        std::size_t sent = socket_.write_some(reply, *ec);
        if (*ec == asio::error::would_block || *ec == asio::error::try_again ||
            *ec == asio::error::interrupted) {
            *ec = {};
            sent = 0;
        }
        if (ec->failed()) {
            return Sent::kFailed;
        }
        if (sent == head.size() + envelope.size()) {
            return Sent::kAll;
        }
        unsent_ = std::make_unique<std::string>();
        if (sent < head.size()) {
            unsent_->append(head, sent, std::string::npos);
            *unsent_ += envelope;
        } else {
            unsent_->append(envelope, sent - head.size(), std::string::npos);
        }
        return Sent::kPart;
    }

    void WriteRest(bool keepAlive) {
        ExpectWithin(server_.settings().writeTimeout);
        asio::async_write(
            socket_, asio::buffer(*unsent_),
            [self = shared_from_this(), keepAlive](beast::error_code written, std::size_t) {
                self->unsent_.reset();
                self->OnWritten(written, keepAlive);
            });
    }

    // The thread's one reply head under construction.
    static std::string& ThreadReplyHead() {
        thread_local std::string head;
        head.clear();
        return head;
    }

    void OnWritten(beast::error_code ec, bool keepAlive) {
        // Nothing of the reply is needed again: an idle connection holds no
        // copy of it.
        response_.reset();
        ExpectNothing();
        if (ec || late_) {
            Close();
            return;
        }
        if (keepAlive) {
            ReadHead();
            return;
        }
        beast::error_code ignored;
        socket_.shutdown(Socket::shutdown_send, ignored);
        if ((*parser_)->is_done()) {
            Close();
            return;
        }
        drain_ = std::make_unique<char[]>(kDrainChunk);
        drained_ = 0;
        ExpectWithin(kDrainTime);
        Drain();
    }

    void Drain() {
        socket_.async_read_some(asio::buffer(drain_.get(), kDrainChunk),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ >= kDrainLimit) {
                                        self->Close();
                                        return;
                                    }
                                    self->Drain();
                                });
    }

    void Close() {
        ExpectNothing();
        beast::error_code ignored;
        const std::lock_guard<std::mutex> lock(handOver_);
        socket_.close(ignored);
    }

    void LogEvent(const std::string& what) {
        server_.LogRequest(0, state_->authenticated.load(std::memory_order_relaxed),
                           peer_ + " " + what);
    }

    HttpServer::Impl& server_;
    Worker& worker_;
    Socket socket_;
    beast::flat_buffer buffer_;
    // The request under way; lent by the worker, given back while idle.
    std::unique_ptr<std::optional<RequestParser>> parser_;
    // A reply the general path writes, until it is written.
    std::unique_ptr<http::response<http::string_body>> response_;
    // What a reply's first write left, while it is written.
    std::unique_ptr<std::string> unsent_;
    std::unique_ptr<Call> call_;  // while a handler thread answers it
    std::string peer_;
    std::shared_ptr<ConnectionState> state_;
    Clock::time_point started_;
    // Held by whichever thread is using the socket while a handler thread
    // may be: that thread writing an answer and arming the next wait, or the
    // loop closing the connection.
    std::mutex handOver_;
    // Read by the sweep; a handler thread that answers a call itself sets
    // both.
    std::atomic<Clock::rep> deadline_{kNoDeadline};
    std::atomic<bool> waitingForHead_{false};
    bool late_ = false;
    bool presentedToken_ = false;
    std::uint32_t headFields_ = 0;  // a head's fields fit in its bounded size
    std::unique_ptr<char[]> drain_;
    std::size_t drained_ = 0;
};

bool HttpServer::Impl::Bind(const std::string& address, int port, std::string* error) {
    beast::error_code ec;
    const asio::ip::address parsed = asio::ip::make_address(address, ec);
    if (ec) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": not an IP address";
        return false;
    }
    if (port < 0 || port > UINT16_MAX) {
        *error = "port " + std::to_string(port) + " is out of range";
        return false;
    }
    const tcp::endpoint wanted(parsed, static_cast<unsigned short>(port));
    auto fail = [&](const beast::error_code& why) {
        *error = "cannot listen on " + EndpointText(parsed, port) + ": " + why.message();
        acceptor_.close(ec);
        return false;
    };
    acceptor_.open(wanted.protocol(), ec);
    if (ec) {
        return fail(ec);
    }
    // Reuse of a port in TIME_WAIT only; never shared with a live listener.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor_.bind(wanted, ec);
    if (ec) {
        return fail(ec);
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return fail(ec);
    }
    endpoint_ = acceptor_.local_endpoint(ec);
    if (ec) {
        return fail(ec);
    }
    // A connection shed with the spare descriptor is accepted outside the
    // loop, which must never wait.
    acceptor_.native_non_blocking(true, ec);
    if (ec) {
        return fail(ec);
    }
    if (spare_ < 0) {
        spare_ = open(kNullDevice, O_RDONLY | O_CLOEXEC);
    }
    const std::string host = parsed.to_string();
    Front::Settings front;
    front.token = settings_.token;
    front.allowedHosts = settings_.allowedHosts;
    front.listenHost = parsed.is_v6() ? "[" + host + "]" : host;
    front.port = endpoint_.port();
    front_ = std::make_unique<Front>(registry_, std::move(front));
    return true;
}

bool HttpServer::Impl::Serve() {
    if (!acceptor_.is_open()) {
        return false;
    }
    Accept();
    for (const auto& worker : workers_) {
        Sweep(*worker);
    }
    loopsRunning_ = workers_.size();
    std::thread watchdog([this] { Watchdog(); });
    for (const auto& worker : workers_) {
        StartLoop(*worker, nullptr, 0);
    }
    {
        std::unique_lock<std::mutex> lock(loopsMutex_);
        loopsEnded_.wait(lock, [this] { return loopsRunning_ == 0; });
    }
    {
        const std::lock_guard<std::mutex> lock(watchMutex_);
        watchEnd_ = true;
    }
    watchWake_.notify_one();
    watchdog.join();
    // The loops are gone: requests still queued are dropped here, and a
    // handler still running is named for the caller, who cannot wait for it.
    pool_.Abandon();
    unfinished_ = pool_.Running();
    {
        const std::lock_guard<std::mutex> lock(loopsMutex_);
        for (LoopThread& loop : loopThreads_) {
            if (std::string name = loop.CallName(); !name.empty()) {
                unfinished_.push_back(std::move(name));
            }
        }
    }
    LogSummaries(Clock::time_point::max());
    return true;
}

// A thread for the worker's loop. With `from`, it takes the loop over from
// that thread, making the call that began at `since`, unless that call has ended:
// false then, and the new thread ends at once. The thread is started before
// the loop is taken, so that a thread that cannot be had leaves the loop
// with the thread it has.
bool HttpServer::Impl::StartLoop(Worker& worker, LoopThread* from, Clock::rep since) {
    std::promise<bool> decision;
    std::future<bool> decided = decision.get_future();
    {
        const std::lock_guard<std::mutex> lock(loopsMutex_);
        if (from != nullptr) {
            // Threads whose loops went on earlier, and that have since
            // ended, go now. The watchdog, which alone calls this once the
            // loops run, looks at the owners only.
            loopThreads_.remove_if([this](const LoopThread& old) {
                return old.done.load() &&
                       std::none_of(workers_.begin(), workers_.end(),
                                    [&old](const auto& each) { return each->owner == &old; });
            });
        }
        LoopThread& loop = loopThreads_.emplace_back();
        try {
            loop.thread =
                std::thread([this, &worker, &loop, decided = std::move(decided)]() mutable {
                    if (decided.get()) {
                        RunLoop(worker, loop);
                    }
                    loop.done = true;
                });
        } catch (...) {
            loopThreads_.pop_back();
            throw;
        }
    }
    const bool take = from == nullptr || from->callSince.compare_exchange_strong(since, kHandedOn);
    decision.set_value(take);
    return take;
}

// Runs the worker's loop until it ends, or until the thread is handed on
// while it makes a call: it then answers the call from outside the loop
// and leaves it to the thread that took it over.
void HttpServer::Impl::RunLoop(Worker& worker, LoopThread& self) {
    ThisLoopThread() = &self;
    worker.owner.store(&self);
    for (;;) {
        const std::size_t ran = worker.io.run_one();
        if (Session::HandParkedBack()) {
            return;
        }
        if (ran == 0) {
            break;
        }
    }
    {
        const std::lock_guard<std::mutex> lock(loopsMutex_);
        --loopsRunning_;
    }
    loopsEnded_.notify_all();
}

// Gives a loop whose thread has been making one call for too long to a new
// thread, so that the loop's other connections go on. It looks every
// interval while calls are being made, and sleeps once there have been
// none for a while, until a loop's next call wakes it.
void HttpServer::Impl::Watchdog() {
    const auto callSince = [](const LoopThread* owner) {
        return owner == nullptr ? 0 : owner->callSince.load();
    };
    const auto callsUnderWay = [this, &callSince] {
        return std::any_of(workers_.begin(), workers_.end(), [&callSince](const auto& worker) {
            return callSince(worker->owner.load()) > 0;
        });
    };
    std::unique_lock<std::mutex> lock(watchMutex_);
    unsigned quiet = 0;
    while (!watchEnd_) {
        if (quiet >= kQuietWatches) {
            quiet = 0;
            // A call that began before this mark is seen by the look after
            // it; one after, wakes the watchdog (Watch()).
            watchAsleep_.store(true);
            if (!callsUnderWay()) {
                watchWake_.wait(lock, [this] { return watchEnd_ || !watchAsleep_.load(); });
            }
            watchAsleep_.store(false);
            continue;
        }
        watchWake_.wait_for(lock, kWatchInterval);
        const Clock::rep now = Clock::now().time_since_epoch().count();
        const Clock::rep late = std::chrono::duration_cast<Clock::duration>(kHandOnAfter).count();
        bool busy = false;
        for (const auto& worker : workers_) {
            LoopThread* owner = worker->owner.load();
            const Clock::rep since = callSince(owner);
            if (since <= 0) {
                continue;
            }
            busy = true;
            if (now - since < late) {
                continue;
            }
            try {
                StartLoop(*worker, owner, since);
            } catch (const std::system_error& e) {
                // No thread to be had: the loop waits for its call, as it
                // would have with no watchdog.
                Log(std::string("cannot start a thread for a loop held up by a call: ") + e.what());
            }
        }
        quiet = busy ? 0 : quiet + 1;
    }
}

void HttpServer::Impl::Stop() {
    if (stopping_.exchange(true)) {
        return;
    }
    stopDeadline_ = Clock::now() + settings_.stopGrace;
    asio::post(workers_.front()->io, [this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
        acceptRetry_.cancel();
    });
    for (const auto& worker : workers_) {
        asio::post(worker->io, [&worker = *worker] {
            // A copy: a close may end a session, which leaves the set.
            const std::vector<Session*> open(worker.sessions.begin(), worker.sessions.end());
            for (Session* session : open) {
                session->Shutdown();
            }
            // The sweep ends the loop once its connections are gone: it runs
            // now, after the closes just queued, not at its next turn.
            worker.sweep.cancel();
        });
    }
}

// Every so often on each worker: closes the connections whose step is late,
// and once stopping, ends the worker's loop when its connections are gone or
// the grace is over (a connection whose handler is still running then stays
// behind, closed). The first worker also writes the log's summaries.
void HttpServer::Impl::Sweep(Worker& worker) {
    const Clock::time_point now = Clock::now();
    const bool giveUp = stopping_ && now >= stopDeadline_.load();
    const std::vector<Session*> open(worker.sessions.begin(), worker.sessions.end());
    for (Session* session : open) {
        session->CheckDeadline(giveUp ? Clock::time_point::max() : now);
    }
    if (&worker == workers_.front().get()) {
        LogSummaries(now);
        ReleaseFreedMemory();
    }
    if (stopping_ && (worker.sessions.empty() || giveUp)) {
        if (giveUp) {
            // A thread still making a call would keep the loop from running
            // out of work.
            worker.io.stop();
        }
        return;
    }
    const auto shortest =
        std::min({settings_.headTimeout, settings_.bodyTimeout, settings_.writeTimeout,
                  std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime)});
    // Once stopping, the loop ends soon after its last connection does.
    worker.sweep.expires_after(
        stopping_ ? kMinSweep : std::clamp(shortest / kSweepsPerTimeout, kMinSweep, kMaxSweep));
    worker.sweep.async_wait([this, &worker](const beast::error_code& ec) {
        if (!ec || stopping_) {
            Sweep(worker);
        }
    });
}

// Many connections that closed leave their memory free in the allocator's
// arenas, which keep it: it goes back to the system once enough of them
// have closed since the last time, so that a burst of connections does not
// leave the server at its size for good.
void HttpServer::Impl::ReleaseFreedMemory() {
    const std::size_t open = connections_.Size();
    peakOpen_ = std::max(peakOpen_, open);
    if (peakOpen_ - open >= kClosedBeforeTrim) {
        malloc_trim(0);
        peakOpen_ = open;
    }
}

void HttpServer::Impl::LogSummaries(Clock::time_point now) {
    for (const auto& due : unauthenticatedLines_.Summaries(now)) {
        Log("- " + std::to_string(due.second) + " more lines for requests without the token " +
            (due.first == 0 ? std::string("(connections closed)")
                            : "answered " + std::to_string(due.first)) +
            " not logged (at most " + std::to_string(settings_.unauthenticatedLinesPerSecond) +
            " a second each)");
    }
}

void HttpServer::Impl::Accept() {
    Worker& worker = *workers_[nextWorker_];
    nextWorker_ = (nextWorker_ + 1) % workers_.size();
    acceptor_.async_accept(worker.io, [this, &worker](const beast::error_code& ec, Socket socket) {
        OnAccept(ec, std::move(socket), worker);
    });
}

void HttpServer::Impl::OnAccept(const beast::error_code& ec, Socket socket, Worker& worker) {
    if (stopping_ || ec == asio::error::operation_aborted) {
        return;
    }
    if (ec) {
        // Out of descriptors, most likely. The pending connection would be
        // reported again at once: it is taken with the spare descriptor and
        // closed; without one it stays in the backlog until one is free.
        const bool shed = ShedPendingConnection();
        LogConnectionEvent(kOutOfDescriptors,
                           "- accept failed: " + ec.message() +
                               (shed ? "; the connection was closed at once" : ""));
        if (shed) {
            Accept();
            return;
        }
        acceptRetry_.expires_after(kAcceptRetry);
        acceptRetry_.async_wait([this](const beast::error_code& waited) {
            if (!waited) {
                Accept();
            }
        });
        return;
    }
    beast::error_code peerError;
    const tcp::endpoint remote = socket.remote_endpoint(peerError);
    const std::string peer =
        peerError ? std::string(kAbsentText) : EndpointText(remote.address(), remote.port());
    if (connections_.Size() >= settings_.maxConnections) {
        std::shared_ptr<ConnectionState> displaced = connections_.TakeLongestIdleUnauthenticated();
        if (!displaced) {
            beast::error_code ignored;
            socket.close(ignored);
            LogConnectionEvent(kRefused, peer + " connection refused: " +
                                             std::to_string(settings_.maxConnections) +
                                             " connections open, the limit, all with the token");
            Accept();
            return;
        }
        // On the loop that made its session, after it did.
        Worker& loop = *displaced->worker;
        asio::post(loop.io, [displaced = std::move(displaced)] {
            if (const std::shared_ptr<Session> open = displaced->session.lock()) {
                open->Displace();
            }
        });
        LogConnectionEvent(kDisplaced, peer +
                                           " took the place of the connection idle longest "
                                           "without the token: " +
                                           std::to_string(settings_.maxConnections) +
                                           " connections open, the limit");
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    connections_.Count();
    // What the connection needs is made on its loop's thread, in that
    // thread's memory: here it would sit among the loops' socket records,
    // which are kept for reuse once made, and memory that many closed
    // connections leave free could not go back to the system.
    asio::post(worker.io, Welcome{this, &worker, std::move(socket), std::move(peer)});
    Accept();
}

void HttpServer::Impl::Open(Worker& worker, Socket socket, std::string peer) {
    auto state = std::make_shared<ConnectionState>();
    state->worker = &worker;
    state->idleSince = Clock::now().time_since_epoch().count();
    connections_.Add(state);
    auto session =
        std::make_shared<Session>(*this, worker, std::move(socket), std::move(peer), state);
    state->session = session;
    session->Start();
}

bool HttpServer::Impl::ShedPendingConnection() {
    if (spare_ < 0) {
        spare_ = open(kNullDevice, O_RDONLY | O_CLOEXEC);
        return false;
    }
    close(spare_);
    const int pending = accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (pending >= 0) {
        close(pending);
    }
    spare_ = open(kNullDevice, O_RDONLY | O_CLOEXEC);
    return pending >= 0;
}

// At most one line a second for each kind of event, with the count since
// the last one.
void HttpServer::Impl::LogConnectionEvent(std::size_t kind, const std::string& line) {
    EventLog& event = events_[kind];
    ++event.since;
    const Clock::time_point now = Clock::now();
    if (now - event.last < kRefusalLogInterval) {
        return;
    }
    Log(line + " (" + std::to_string(event.since) + " since the last such line)");
    event.last = now;
    event.since = 0;
}

HttpServer::HttpServer(const Registry& registry, LogSink log, Settings settings)
    : impl_(std::make_unique<Impl>(registry, std::move(log), std::move(settings))) {}

HttpServer::~HttpServer() = default;

bool HttpServer::Bind(const std::string& address, int port, std::string* error) {
    return impl_->Bind(address, port, error);
}

int HttpServer::Port() const {
    return impl_->Port();
}

std::string HttpServer::Endpoint() const {
    return impl_->Endpoint();
}

void HttpServer::LimitConnections(std::size_t maxConnections) {
    impl_->LimitConnections(maxConnections);
}

bool HttpServer::Serve() {
    return impl_->Serve();
}

std::vector<std::string> HttpServer::Unfinished() const {
    return impl_->Unfinished();
}

void HttpServer::LetGoOfUnfinished() {
    impl_->LetGoOfUnfinished();
}

void HttpServer::Stop() {
    impl_->Stop();
}

}  // namespace orvahost
