#pragma once

// Where a handler's call is made, and how its answer comes back. A call is
// made on the loop's own thread, just after the handler that asked for it
// (hand_on.h), when a handler thread's room is free (the loop's thread is
// awake already, and waking another costs more than most calls), else
// queued for a handler thread, else answered 503 at once. A
// call that waits in the queue past its deadline is answered 503 and never
// made. Whichever way, the answer comes back through CallClient::Answered,
// on the client's loop's thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "host/http_front.h"
#include "host/serve/context.h"
#include "host/serve/hand_on.h"
#include "host/serve/handler_memory.h"

namespace orvahost {
namespace serve {

// A call's way back: the session.
class CallClient {
public:
    // On the thread the runner chose (the loop's, or a handler thread);
    // never throws. None when memory ran out: NotAnswered() follows.
    virtual std::optional<Answer> MakeCall() = 0;
    // The answer, on the client's loop's thread: from inside one of the
    // loop's handlers, or, for a call that thread made itself, just after
    // one (serve/hand_on.h).
    virtual void Answered(Answer answer) = 0;
    // Instead of Answered, on the same thread, when there is no answer for
    // want of memory: MakeCall() gave none, or the runner's own 503 for a
    // call it did not make (one that waited past the queue's deadline)
    // could not be made.
    virtual void NotAnswered() = 0;
    // Where the answer waits on its way back: a client has one call out at
    // a time, so one answer.
    virtual HandlerMemory& AnswerMemory() = 0;

protected:
    ~CallClient() = default;
};

class CallRunner {
public:
    CallRunner(const Context& context, unsigned threads);
    // Waits for the calls under way; queued ones are dropped.
    ~CallRunner();
    CallRunner(const CallRunner&) = delete;
    CallRunner& operator=(const CallRunner&) = delete;

    // On the caller's thread, before anything is served: the handler
    // threads. False with the reason when one cannot be started (none is
    // left).
    bool Start(std::string* error);
    unsigned Threads() const { return threadCount_; }

    // On `loop`'s thread, the client's loop: makes the call, or queues it,
    // or answers it at once. `what` names the call and must stay as it is
    // until the answer. The runner holds the client until it answers.
    void Run(std::shared_ptr<CallClient> client, const std::string& what,
             boost::asio::io_context& loop);
    // When a call queued now would be answered 503 if still waiting.
    Clock::time_point QueueDeadline() const;
    // On the client's loop's thread, at or after the queue's deadline: a
    // call still queued leaves the queue and is answered 503 (true); false
    // when a handler thread has it.
    bool Expire(CallClient* client);

    // On a loop's thread, once it has made a call itself: the room that
    // call took is free again.
    void DoneHere();

    // Starts no further call; the queued ones are dropped on this thread.
    void Abandon();
    // What each handler thread's call under way was queued as.
    std::vector<std::string> Running() const;
    // After Abandon(), for a process about to end without destroying the
    // runner: joins the threads that have ended and detaches the others.
    void LetGo();

private:
    struct Queued {
        std::shared_ptr<CallClient> client;
        const std::string* what;
        boost::asio::io_context* loop;
        Clock::rep deadline;
    };

    bool TryRunHere();
    bool TakeRoom();
    bool TryQueue(Queued job);
    void Work(unsigned slot);

    const Context& context_;
    const unsigned threadCount_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Queued> queue_;
    // Per handler thread, the call it is making.
    const std::unique_ptr<CallRecord[]> records_;
    // Room for a call: threads in no call, less the calls loops make.
    std::atomic<std::size_t> idle_;
    std::atomic<std::size_t> queued_{0};  // queue_.size(), for a look without the lock
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

// On the client's loop's thread: the answer, or none when memory ran out
// before one was made, to its client.
void Deliver(CallClient& client, std::optional<Answer> answer);

// From any thread: the answer (none when memory ran out before one was
// made) to its client, on the client's loop's thread.
void PostAnswer(std::shared_ptr<CallClient> client, std::optional<Answer> answer,
                boost::asio::io_context& loop);

// The 503 of a call that was not made, with its Retry-After.
Answer Unavailable(std::string problem, std::string target);

}  // namespace serve
}  // namespace orvahost
