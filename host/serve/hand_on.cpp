#include "host/serve/hand_on.h"

#include <algorithm>
#include <new>
#include <utility>

#include "host/serve/call_runner.h"
#include "host/serve/loops.h"
#include "host/serve/serve_log.h"

namespace orvahost {
namespace serve {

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

// Read by the signals' handler: plain pointers in the thread's static
// block, no lazy set-up and no destructor.
[[gnu::tls_model("initial-exec")]] thread_local CallRecord* tRecord = nullptr;
thread_local LoopCaller* tLoopCaller = nullptr;

}  // namespace

// ---- the record ----------------------------------------------------------------

void CallRecord::Begin(std::string_view name) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        name_ = name;
    }
    // Complete before the signals' handler can see it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    since_.store(Ticks(Clock::now()));
}

bool CallRecord::End() {
    const bool handedOn = since_.exchange(0) == kHandedOn;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        name_ = {};
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return handedOn;
}

void CallRecord::AddUnderWay(std::vector<std::string>* names) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!name_.empty()) {
        names->emplace_back(name_);
    }
}

// Only the record's own thread writes its name, and this is that thread:
// no lock, which a signal's handler may not take.
std::string_view CallRecord::OnThisThread() {
    const CallRecord* record = tRecord;
    return record == nullptr ? std::string_view() : record->name_;
}

ThisThreadsRecord::ThisThreadsRecord(CallRecord& record) : outer_(tRecord) {
    tRecord = &record;
}

ThisThreadsRecord::~ThisThreadsRecord() {
    tRecord = outer_;
}

CallUnderWay::CallUnderWay(std::string_view name) : record_(tRecord) {
    if (record_ != nullptr) {
        record_->Begin(name);
    }
}

CallUnderWay::~CallUnderWay() {
    if (record_ != nullptr) {
        record_->End();
    }
}

// ---- a call on a loop's thread ---------------------------------------------------

ThisLoopCaller::ThisLoopCaller(LoopCaller& caller) : record_(caller.record), outer_(tLoopCaller) {
    tLoopCaller = &caller;
}

ThisLoopCaller::~ThisLoopCaller() {
    tLoopCaller = outer_;
}

void LeaveCallHere(CallHere call) {
    tLoopCaller->left.emplace(std::move(call));
}

bool MakeCallLeftHere() {
    LoopCaller* self = tLoopCaller;
    if (self == nullptr || !self->left) {
        return false;
    }
    CallHere call = std::move(*self->left);
    self->left.reset();
    self->record.Begin(*call.what);
    if (self->loops != nullptr) {
        self->loops->CallBegan(*self->loop);
    }
    std::optional<Answer> answer = call.client->MakeCall();
    const bool handedOn = self->record.End();
    call.runner->DoneHere();
    if (!handedOn) {
        Deliver(*call.client, std::move(answer));
        return false;
    }
    // The loop is another thread's now: the answer goes through its queue,
    // from outside its handlers, where any thread may post.
    PostAnswer(std::move(call.client), std::move(answer), *call.loop);
    return true;
}

// ---- the watchdog -----------------------------------------------------------------

void Loops::CallBegan(Loop& loop) {
    loop.callsBegun_.store(loop.callsBegun_.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
    Wake();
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
