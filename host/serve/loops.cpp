#include "host/serve/loops.h"

#include <algorithm>
#include <future>
#include <new>
#include <system_error>

#include <boost/asio/post.hpp>

#include "host/log.h"
#include "host/serve/hand_on.h"
#include "host/serve/serve_log.h"

namespace orvahost {
namespace serve {

namespace asio = boost::asio;

namespace {

// A call that takes longer than this on a loop's thread has the loop go on
// on a new thread.
constexpr auto kHandOnAfter = std::chrono::milliseconds(2);
// When no thread can be had for a held-up loop, the watchdog tries again
// after this.
constexpr auto kHandOnRetry = std::chrono::milliseconds(100);

Clock::rep TicksOf(Clock::duration duration) {
    return duration.count();
}

}  // namespace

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

namespace {

// The loop thread this is, if it is one.
LoopThread*& ThisLoopThread() {
    thread_local LoopThread* self = nullptr;
    return self;
}

}  // namespace

// ---- one loop: its sweep ---------------------------------------------------

void Loop::Remove(Timed* timed) {
    timed_.erase(timed);
    // A stopping loop ends once its connections are gone: its timer must
    // not keep it.
    if (timed_.empty() && context_.stop.Stopping() && !ending_) {
        Disarm();
    }
}

void Loop::Disarm() {
    sweep_.cancel();
    timerAt_ = kNoDeadline;
    armedFor_.store(kNoDeadline);
}

// From any thread; on a thread other than the loop's, the loop arms its
// timer itself.
void Loop::RemindAt(Clock::rep when) {
    Clock::rep armed = armedFor_.load(std::memory_order_relaxed);
    do {
        if (when >= armed) {
            return;
        }
    } while (!armedFor_.compare_exchange_weak(armed, when));
    const LoopThread* self = ThisLoopThread();
    if (self != nullptr && owner_.load() == self) {
        Arm();
        return;
    }
    asio::post(io_, [this] { Arm(); });
}

// On the loop's thread: the timer for the time asked for last.
void Loop::Arm() {
    const Clock::rep target = armedFor_.load();
    if (target == timerAt_ || target == kNoDeadline) {
        return;
    }
    timerAt_ = target;
    sweep_.expires_at(TimeOf(target));
    sweep_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) {
            Sweep();
        }
    });
}

// On the loop's thread: closes the connections whose step is late, and
// arms the timer for the next deadline. Once stopping, ends the loop when
// its connections are gone or the grace is over (a connection whose
// handler is still running then stays behind, closed).
void Loop::Sweep() {
    timerAt_ = kNoDeadline;
    armedFor_.store(kNoDeadline);
    const Clock::time_point now = Clock::now();
    const bool stopping = context_.stop.Stopping();
    const bool giveUp = stopping && Ticks(now) >= context_.stop.deadline.load();
    Clock::rep next = kNoDeadline;
    // A copy: a close may end a connection, which leaves the set.
    const std::vector<Timed*> open(timed_.begin(), timed_.end());
    for (Timed* timed : open) {
        next = std::min(next, timed->CheckDeadline(giveUp ? Clock::time_point::max() : now));
    }
    if (first_ && !stopping) {
        next = std::min(next, context_.log.Summaries(now));
    }
    if (stopping) {
        if (giveUp) {
            // A thread still making a call would keep the loop from running
            // out of work.
            io_.stop();
            return;
        }
        if (timed_.empty()) {
            Disarm();
            return;
        }
        next = std::min(next, context_.stop.deadline.load());
    }
    if (next != kNoDeadline) {
        RemindAt(next);
    }
}

void Loop::ShutdownAll() {
    serving_.reset();
    const std::vector<Timed*> open(timed_.begin(), timed_.end());
    for (Timed* timed : open) {
        timed->Shutdown();
    }
    Sweep();
}

// ---- the loops' threads ------------------------------------------------------

Loops::Loops(Context& context, unsigned count, AfterHandler afterHandler)
    : context_(context), afterHandler_(afterHandler) {
    for (unsigned i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<Loop>(context));
    }
    loops_.front()->first_ = true;
}

Loops::~Loops() {
    if (watchdog_.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(watchMutex_);
            watchEnd_ = true;
        }
        watchWake_.notify_one();
        watchdog_.join();
    }
}

// On the caller's thread, before anything is served.
bool Loops::Start(std::string* error) {
    try {
        watchdog_ = std::thread([this] {
            NameThisThread("watch");
            Watchdog();
        });
    } catch (const std::system_error& e) {
        *error = std::string("cannot start the watchdog's thread: ") + e.what();
        return false;
    }
    for (const auto& loop : loops_) {
        if (!StartLoop(*loop, nullptr, 0, error)) {
            *error = "cannot start a loop's thread: " + *error;
            // The loops that did start end at once; nothing was served.
            for (const auto& started : loops_) {
                started->io_.stop();
            }
            Wait();
            return false;
        }
    }
    return true;
}

void Loops::Wait() {
    {
        std::unique_lock<std::mutex> lock(threadsMutex_);
        loopsEnded_.wait(lock, [this] { return loopsRunning_ == 0; });
    }
    {
        const std::lock_guard<std::mutex> lock(watchMutex_);
        watchEnd_ = true;
    }
    watchWake_.notify_one();
    if (watchdog_.joinable()) {
        watchdog_.join();
    }
}

// From any thread, once the stop flag is set.
void Loops::Stop() {
    for (const auto& loop : loops_) {
        asio::post(loop->io_, [&each = *loop] { each.ShutdownAll(); });
    }
}

std::vector<std::string> Loops::CallsUnderWay() {
    std::vector<std::string> names;
    const std::lock_guard<std::mutex> lock(threadsMutex_);
    for (const LoopThread& thread : threads_) {
        thread.caller.record.AddUnderWay(&names);
    }
    return names;
}

void Loops::LetGo() {
    const std::lock_guard<std::mutex> lock(threadsMutex_);
    for (LoopThread& thread : threads_) {
        if (!thread.thread.joinable()) {
            continue;
        }
        if (thread.done) {
            thread.thread.join();
        } else {
            thread.thread.detach();
        }
    }
}

void Loops::CallBegan(Loop& loop) {
    loop.callsBegun_.store(loop.callsBegun_.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
    Wake();
}

// A thread for the loop. With `from`, it takes the loop over from that
// thread, making the call that began at `since`, unless that call has
// ended: the new thread then ends at once. The thread is started before the
// loop is taken, so that a thread that cannot be had leaves the loop with
// the thread it has. False with the reason when no thread can be had.
bool Loops::StartLoop(Loop& loop, LoopThread* from, Clock::rep since, std::string* error) {
    try {
        std::promise<bool> decision;
        std::future<bool> decided = decision.get_future();
        {
            const std::lock_guard<std::mutex> lock(threadsMutex_);
            if (from != nullptr) {
                // Threads whose loops went on earlier, and that have since
                // ended, go now.
                threads_.remove_if([this](const LoopThread& old) {
                    return old.done.load() &&
                           std::none_of(loops_.begin(), loops_.end(), [&old](const auto& each) {
                               return each->owner_.load() == &old;
                           });
                });
            }
            LoopThread& thread = threads_.emplace_back();
            thread.caller.loops = this;
            thread.caller.loop = &loop;
            try {
                thread.thread =
                    std::thread([this, &loop, &thread, decided = std::move(decided)]() mutable {
                        if (decided.get()) {
                            RunLoop(loop, thread);
                        }
                        thread.done = true;
                    });
            } catch (...) {
                threads_.pop_back();
                throw;
            }
            if (from == nullptr) {
                ++loopsRunning_;
            }
        }
        decision.set_value(from == nullptr || from->caller.record.HandOn(since));
        return true;
    } catch (const std::system_error& e) {
        *error = e.what();
    } catch (const std::bad_alloc&) {
        *error = "out of memory";
    }
    return false;
}

// Runs the loop until it ends, or until the thread is handed on while it
// makes a call after a handler: the thread then leaves the loop to the one
// that took it over.
void Loops::RunLoop(Loop& loop, LoopThread& self) {
    NameThisThread("loop");
    const ThisLoopCaller caller(self.caller);
    ThisLoopThread() = &self;
    loop.owner_.store(&self);
    for (;;) {
        std::size_t ran = 1;
        try {
            ran = loop.io_.run_one();
            if (afterHandler_()) {
                return;
            }
        } catch (const std::bad_alloc&) {
            // The handler's connection let go of what it held as the
            // exception left it, and is closed; the loop goes on.
            context_.log.OutOfMemory("out of memory on a loop: a connection was closed");
        }
        if (ran == 0) {
            break;
        }
    }
    {
        const std::lock_guard<std::mutex> lock(threadsMutex_);
        --loopsRunning_;
    }
    loopsEnded_.notify_all();
}

// Makes sure the watchdog is looking: a call began on a loop's thread. Costs
// a load while the watchdog is armed for a call already.
void Loops::Wake() {
    if (!watchAsleep_.load()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(watchMutex_);
        watchAsleep_.store(false);
    }
    watchWake_.notify_one();
}

// While calls are being made, wakes when the earliest of them would be
// late, and at least once in each hand-on time, so that a call that begins
// meanwhile needs no wake-up of its own (on a busy loop that would be a
// system call per request). Once a whole hand-on time has passed with no
// call begun and none under way, it sleeps until a call begins.
void Loops::Watchdog() {
    std::unique_lock<std::mutex> lock(watchMutex_);
    std::uint64_t seen = CallsBegun();
    while (!watchEnd_) {
        const Clock::rep next = HandOnLateCalls();
        const std::uint64_t begun = CallsBegun();
        if (next != kNoDeadline || begun != seen) {
            seen = begun;
            const Clock::rep look = Ticks(Clock::now()) + TicksOf(kHandOnAfter);
            watchWake_.wait_until(lock, TimeOf(std::min(next, look)));
            continue;
        }
        // A call that begins after this mark is seen by the look after it;
        // one that began before, wakes the watchdog (Wake()).
        watchAsleep_.store(true);
        if (HandOnLateCalls() == kNoDeadline && CallsBegun() == seen) {
            watchWake_.wait(lock, [this] { return watchEnd_ || !watchAsleep_.load(); });
        }
        watchAsleep_.store(false);
    }
}

std::uint64_t Loops::CallsBegun() const {
    std::uint64_t begun = 0;
    for (const auto& loop : loops_) {
        begun += loop->callsBegun_.load(std::memory_order_relaxed);
    }
    return begun;
}

// Gives each loop whose thread has been making one call for too long to a
// new thread; the time the next call under way would be late, or
// kNoDeadline.
Clock::rep Loops::HandOnLateCalls() {
    const Clock::rep now = Ticks(Clock::now());
    const Clock::rep late = TicksOf(kHandOnAfter);
    Clock::rep next = kNoDeadline;
    for (const auto& loop : loops_) {
        LoopThread* owner = loop->owner_.load();
        const Clock::rep since = owner == nullptr ? 0 : owner->caller.record.Since();
        if (since <= 0) {
            continue;
        }
        if (now - since < late) {
            next = std::min(next, since + late);
            continue;
        }
        if (!HandOn(*loop, owner, since)) {
            // The loop waits for its call, as it would with no watchdog.
            next = std::min(next, now + TicksOf(kHandOnRetry));
        }
    }
    return next;
}

// A new thread for a loop held up by a call; false, said at most once a
// second, when none can be had. Memory running out here, for the thread or
// for the line, costs the hand-on only.
bool Loops::HandOn(Loop& loop, LoopThread* from, Clock::rep since) {
    try {
        std::string error;
        if (StartLoop(loop, from, since, &error)) {
            return true;
        }
        context_.log.Rate(Rated::kThreadStart,
                          "cannot start a thread for a loop held up by a call: " + error);
    } catch (const std::bad_alloc&) {
        context_.log.Rate(Rated::kThreadStart,
                          "cannot start a thread for a loop held up by a call: out of memory",
                          std::nothrow);
    }
    return false;
}

}  // namespace serve
}  // namespace orvahost
