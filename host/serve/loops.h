#pragma once

// The event loops: each runs on one thread at a time, serves the
// connections given to it, and checks their deadlines with one timer armed
// for the earliest of them (none while nothing is timed). A loop's thread
// may make a handler's call itself, between two of the loop's handlers
// (CallRunner decides, hand_on.h makes it); a watchdog, armed only while
// such a call is under way, gives the loop to a new thread when the call
// takes too long, so that a handler that blocks holds up its own request
// only. The loops know nothing of what they serve: what they time is a
// Timed, and after each handler a loop's thread runs one hook that may make
// such a call and take the thread out of the loop.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/serve/context.h"
#include "host/serve/hand_on.h"

namespace orvahost {
namespace serve {

// Something with a deadline that a loop's sweep checks: a connection.
class Timed {
public:
    // On the loop's thread: acts on a deadline that has passed by `now`
    // (Clock::time_point::max(): every deadline has), and gives the next
    // one, kNoDeadline for none.
    virtual Clock::rep CheckDeadline(Clock::time_point now) = 0;
    // On the loop's thread, when the server stops: what it then does is its
    // own (a connection ends now when it waits for a request, else once its
    // request is answered).
    virtual void OnStop() = 0;

protected:
    ~Timed() = default;
};

// A thread that runs a loop. The loop may be handed on while the thread
// makes a call; the thread then ends once the call does.
struct LoopThread {
    ~LoopThread() {
        if (thread.joinable()) {
            thread.join();
        }
    }
    // Its loop (the one it runs, or ran until it was handed on) and the
    // record of the call it makes.
    LoopCaller caller;
    std::thread thread;
    std::atomic<bool> done{false};
};

class Loop {
public:
    explicit Loop(const Context& context) : context_(context) {}
    // What its handlers still hold ends with the loop, and leaves the set
    // then, with the timer already gone.
    ~Loop() { ending_ = true; }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    boost::asio::io_context& io() { return io_; }
    // On the loop's thread.
    void Add(Timed* timed) { timed_.insert(timed); }
    void Remove(Timed* timed);
    // From any thread: the sweep runs by `when`. Costs one comparison when
    // it is armed for earlier already, and arms at once on the thread that
    // owns the loop, inside a handler or between two.
    void RemindAt(Clock::rep when);

private:
    friend class Loops;

    void Arm();
    void Disarm();
    void Sweep();
    // At a stop, on the loop's thread.
    void ShutdownAll();

    const Context& context_;
    // Before the loop, so that what its handlers still hold when it goes
    // finds the set it leaves.
    std::unordered_set<Timed*> timed_;
    boost::asio::io_context io_{1};
    // Keeps the loop running while it has nothing to do, until the stop.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> serving_{
        io_.get_executor()};
    boost::asio::steady_timer sweep_{io_};
    // When the sweep is to run (kNoDeadline: not armed); lowered by any
    // thread, raised only by the loop's own. timerAt_ is the loop's own
    // record of what the timer is set to.
    std::atomic<Clock::rep> armedFor_{kNoDeadline};
    Clock::rep timerAt_ = kNoDeadline;
    // The thread that runs the loop now.
    std::atomic<LoopThread*> owner_{nullptr};
    // Calls its threads have begun; only the thread running the loop adds.
    std::atomic<std::uint64_t> callsBegun_{0};
    // Run by the first loop's sweep only: the log's summaries.
    bool first_ = false;
    bool ending_ = false;
};

class Loops {
public:
    // After each handler a loop's thread ran: true when the thread is to
    // leave the loop (its loop was handed on while it made a call).
    using AfterHandler = bool (*)();

    Loops(Context& context, unsigned count, AfterHandler afterHandler);
    ~Loops();
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;

    std::size_t Size() const { return loops_.size(); }
    Loop& At(std::size_t i) { return *loops_[i]; }

    // On the caller's thread: starts the loops' threads and the watchdog;
    // false with the reason when one cannot be started (none is left).
    bool Start(std::string* error);
    // Until every loop has ended after Stop(). On the caller's thread.
    void Wait();
    // From any thread.
    void Stop();
    // After Wait(): the calls that loop threads were still making.
    std::vector<std::string> CallsUnderWay();
    // Before the process ends: joins the threads that have ended and
    // detaches those still in a call.
    void LetGo();

    // On `loop`'s thread, as it begins a call itself (serve/hand_on.h):
    // the watchdog looks from now on.
    void CallBegan(Loop& loop);

private:
    bool StartLoop(Loop& loop, LoopThread* from, Clock::rep since, std::string* error);
    void RunLoop(Loop& loop, LoopThread& self);
    // The watchdog's: in hand_on.cpp, with CallBegan() and the rest of the
    // hand-on.
    void Watchdog();
    Clock::rep HandOnLateCalls();
    bool HandOn(Loop& loop, LoopThread* from, Clock::rep since);
    std::uint64_t CallsBegun() const;
    void Wake();

    Context& context_;
    const AfterHandler afterHandler_;
    std::vector<std::unique_ptr<Loop>> loops_;

    // After the loops: a loop's thread still making a call when the loops
    // go is waited for first.
    std::mutex threadsMutex_;
    std::condition_variable loopsEnded_;
    std::size_t loopsRunning_ = 0;
    // A list: a thread's entry stays where it is while others come and go.
    std::list<LoopThread> threads_;

    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    bool watchEnd_ = false;
    std::atomic<bool> watchAsleep_{false};
    std::thread watchdog_;
};

}  // namespace serve
}  // namespace orvahost
