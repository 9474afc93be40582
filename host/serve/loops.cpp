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
        timed->OnStop();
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

}  // namespace serve
}  // namespace orvahost
