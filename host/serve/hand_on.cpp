#include "host/serve/hand_on.h"

#include <utility>

#include "host/serve/call_runner.h"
#include "host/serve/loops.h"

namespace orvahost {
namespace serve {

namespace {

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
    Answer answer = call.client->MakeCall();
    const bool handedOn = self->record.End();
    call.runner->DoneHere();
    if (!handedOn) {
        call.client->Answered(std::move(answer));
        return false;
    }
    // The loop is another thread's now: the answer goes through its queue,
    // from outside its handlers, where any thread may post.
    PostAnswer(std::move(call.client), std::move(answer), *call.loop);
    return true;
}

}  // namespace serve
}  // namespace orvahost
