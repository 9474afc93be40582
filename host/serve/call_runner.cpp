#include "host/serve/call_runner.h"

#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>

#include "host/log.h"
#include "host/serve/hand_on.h"

namespace orvahost {
namespace serve {

namespace asio = boost::asio;

namespace {

constexpr int kServiceUnavailable = 503;
constexpr char kRetryAfterSeconds[] = "1";

// An answer on its way to its client's loop, in the client's room.
struct AnswerHome {
    std::shared_ptr<CallClient> client;
    std::optional<Answer> answer;

    using allocator_type = HandlerAllocator<void>;
    allocator_type get_allocator() const noexcept {
        return allocator_type(&client->AnswerMemory());
    }

    void operator()() { Deliver(*client, std::move(answer)); }
};

// The 503 of a call that waited too long; none when even that cannot be
// made.
std::optional<Answer> LateAnswer(std::chrono::milliseconds wait, const std::string& what) {
    try {
        return Unavailable("the call waited for a handler thread longer than " +
                               std::to_string(wait.count()) + " ms",
                           what);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace

void Deliver(CallClient& client, std::optional<Answer> answer) {
    if (answer) {
        client.Answered(std::move(*answer));
    } else {
        client.NotAnswered();
    }
}

Answer Unavailable(std::string problem, std::string target) {
    Answer answer = Refusal(kServiceUnavailable, kErrorUnknown, std::move(problem));
    answer.target = std::move(target);
    answer.headers.emplace_back("Retry-After", kRetryAfterSeconds);
    return answer;
}

CallRunner::CallRunner(const Context& context, unsigned threads)
    : context_(context),
      threadCount_(threads),
      records_(std::make_unique<CallRecord[]>(threads)),
      idle_(threads) {}

CallRunner::~CallRunner() {
    Abandon();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

bool CallRunner::Start(std::string* error) {
    try {
        threads_.reserve(threadCount_);
        for (unsigned i = 0; i < threadCount_; ++i) {
            threads_.emplace_back([this, i] {
                NameThisThread("call");
                const ThisThreadsRecord record(records_[i]);
                Work(i);
            });
        }
        return true;
    } catch (const std::system_error& e) {
        *error = std::string("cannot start a handler thread: ") + e.what();
    }
    Abandon();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
    return false;
}

// On the loop's thread.
void CallRunner::Run(std::shared_ptr<CallClient> client, const std::string& what,
                     asio::io_context& loop) {
    if (TryRunHere()) {
        LeaveCallHere(CallHere{std::move(client), &what, &loop, this});
        return;
    }
    CallClient& answerTo = *client;
    if (TryQueue(Queued{std::move(client), &what, &loop, Ticks(QueueDeadline())})) {
        return;
    }
    answerTo.Answered(Unavailable("every handler thread is busy and the queue is full", what));
}

Clock::time_point CallRunner::QueueDeadline() const {
    return Clock::now() + context_.settings.queueWait;
}

bool CallRunner::Expire(CallClient* client) {
    std::optional<Queued> expired;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->client.get() == client) {
                expired.emplace(std::move(*it));
                queue_.erase(it);
                queued_.store(queue_.size());
                break;
            }
        }
    }
    if (!expired) {
        return false;
    }
    Deliver(*client, LateAnswer(context_.settings.queueWait, *expired->what));
    return true;
}

void CallRunner::Abandon() {
    std::deque<Queued> dropped;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        dropped.swap(queue_);
        queued_.store(0);
    }
    wake_.notify_all();
}

std::vector<std::string> CallRunner::Running() const {
    std::vector<std::string> names;
    for (unsigned i = 0; i < threadCount_; ++i) {
        records_[i].AddUnderWay(&names);
    }
    return names;
}

void CallRunner::LetGo() {
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (!threads_[i].joinable()) {
            continue;
        }
        if (records_[i].Since() != 0) {
            threads_[i].detach();
        } else {
            threads_[i].join();
        }
    }
}

// Takes the room of an idle thread for a call the loop makes itself; false
// when none is idle, calls are waiting or the runner is abandoned. Without
// the lock: every loop takes room for each of its calls.
bool CallRunner::TryRunHere() {
    if (queued_.load() != 0 || done_) {
        return false;
    }
    return TakeRoom();
}

void CallRunner::DoneHere() {
    idle_.fetch_add(1);
    // A call queued while the room was taken waits for it; the lock makes
    // sure its thread is asleep, or sees the room, before the wake-up.
    if (queued_.load() != 0) {
        { const std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_one();
    }
}

bool CallRunner::TakeRoom() {
    std::size_t room = idle_.load();
    do {
        if (room == 0) {
            return false;
        }
    } while (!idle_.compare_exchange_weak(room, room - 1));
    return true;
}

// False when the queue is full or the runner abandoned: the call is not
// made. Calls an idle thread is about to take do not count as waiting.
bool CallRunner::TryQueue(Queued job) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (done_ || queue_.size() >= idle_ + context_.settings.handlerQueue) {
            return false;
        }
        queue_.push_back(std::move(job));
        queued_.store(queue_.size());
    }
    wake_.notify_one();
    return true;
}

// The answer goes to the client's loop, which holds the client's last hold,
// so that a session always ends on its own loop. Takes no memory.
void PostAnswer(std::shared_ptr<CallClient> client, std::optional<Answer> answer,
                asio::io_context& loop) {
    asio::post(loop, AnswerHome{std::move(client), std::move(answer)});
}

// A handler thread: takes the queue's calls in turn; one that waited past
// its deadline is answered 503 and not made.
void CallRunner::Work(unsigned slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // A call a loop makes holds the room of a waiting thread.
        wake_.wait(lock, [this] { return done_ || (!queue_.empty() && TakeRoom()); });
        if (done_) {
            return;
        }
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size());
        const bool late = Ticks(Clock::now()) >= next.deadline;
        lock.unlock();
        std::optional<Answer> answer;
        if (late) {
            answer = LateAnswer(context_.settings.queueWait, *next.what);
        } else {
            records_[slot].Begin(*next.what);
            answer = next.client->MakeCall();
            // Before the answer goes: once the loop has it, the call's name
            // is the client's to free, and Running() must no longer read it.
            records_[slot].End();
        }
        lock.lock();
        PostAnswer(std::move(next.client), std::move(answer), *next.loop);
        idle_.fetch_add(1);
    }
}

}  // namespace serve
}  // namespace orvahost
