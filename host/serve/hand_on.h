#pragma once

// The hand-on, in one place: a call a loop's thread makes itself, the
// watchdog's taking that loop over for a new thread when the call lasts,
// and the one record of the call under way on each thread that makes calls,
// which the stop's report and the last words read.
//
// A loop's thread makes its call between the loop's handlers, never inside
// one: the handler that asks for it (CallRunner::Run) leaves the call with
// the thread, and the thread makes it once the handler has returned
// (MakeCallLeftHere, the loops' hook after each handler). So while the call
// lasts the thread is out of the loop's io_context, and when the watchdog
// gives the loop to a new thread, still only one thread at a time runs it:
// the io_context is made for one (concurrency hint 1), and holds a post made
// from inside a handler in the running thread's own queue, which another
// thread would never look at. Once the call ends, its thread answers it on
// the loop if the loop is still its own, else posts the answer to the loop
// and ends.
//
// Who touches what, and when:
//
//   CallRecord::name_   its thread writes it under the record's lock, at
//                       Begin() and End(); other threads (the stop's report)
//                       read it under that lock; its own thread reads it
//                       without, in a signal's handler (the last words)
//   CallRecord::since_  its thread sets it at Begin() and takes it at End();
//                       the watchdog reads it, and swaps it for kHandedOn
//                       once, to take the loop: whichever of End() and the
//                       swap comes first decides who has the loop
//   LoopCaller::left    its thread only: set inside a handler, taken after

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "host/last_words.h"
#include "host/serve/context.h"

namespace orvahost {
namespace serve {

class CallClient;
class CallRunner;
class Loop;
class Loops;

// A record's call state once the watchdog gave its loop to another thread.
constexpr Clock::rep kHandedOn = -1;

// What call a thread is making, if any.
class CallRecord {
public:
    CallRecord() = default;
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;

    // On the record's thread, around one call. `name` ("API vVERSION
    // METHOD") is the caller's and must stay as it is until End().
    void Begin(std::string_view name);
    // True when the watchdog handed the thread's loop on meanwhile.
    bool End();

    // From any thread: appends the name of the call under way, if any.
    void AddUnderWay(std::vector<std::string>* names) const;
    // The watchdog: when the call under way began; 0 when none is, or
    // kHandedOn once the loop went on.
    Clock::rep Since() const { return since_.load(); }
    // The watchdog: takes the loop from the thread whose call began at
    // `since`; false when that call has ended (the thread keeps its loop).
    bool HandOn(Clock::rep since) { return since_.compare_exchange_strong(since, kHandedOn); }

    // On any thread, async-signal-safe: the call under way on this thread,
    // empty when none is or the thread has no record.
    static std::string_view OnThisThread();

private:
    mutable std::mutex mutex_;
    std::string_view name_;
    std::atomic<Clock::rep> since_{0};
};

// Binds a record to the thread that makes this, for its life: the thread's
// calls are marked in it, and its last words read it. Also gives the
// thread a stack for the signals' handler, so that a call that overran its
// own stack is still named. Made on the thread's own stack: no
// thread_local with a destructor, whose registration at a thread's first
// use ends the process when memory is out.
class ThisThreadsRecord {
public:
    explicit ThisThreadsRecord(CallRecord& record);
    ~ThisThreadsRecord();
    ThisThreadsRecord(const ThisThreadsRecord&) = delete;
    ThisThreadsRecord& operator=(const ThisThreadsRecord&) = delete;

private:
    CallRecord* outer_;
    SignalStack stack_;
};

// Marks a call under way in this thread's record, from here to the end of
// the scope; none is marked when the thread has no record.
class CallUnderWay {
public:
    explicit CallUnderWay(std::string_view name);
    ~CallUnderWay();
    CallUnderWay(const CallUnderWay&) = delete;
    CallUnderWay& operator=(const CallUnderWay&) = delete;

private:
    CallRecord* record_;
};

// A call a loop's thread is to make once out of the handler that asked.
struct CallHere {
    std::shared_ptr<CallClient> client;
    const std::string* what;
    boost::asio::io_context* loop;
    CallRunner* runner;
};

// What a thread that runs a loop holds for the calls it makes.
struct LoopCaller {
    CallRecord record;
    std::optional<CallHere> left;
    // The watchdog told of each call begun; none where no Loops run the
    // thread (the call runner's tests).
    Loops* loops = nullptr;
    Loop* loop = nullptr;
};

// Binds a loop's caller to the thread that makes this (a loop's thread),
// with its record, for the thread's life.
class ThisLoopCaller {
public:
    explicit ThisLoopCaller(LoopCaller& caller);
    ~ThisLoopCaller();
    ThisLoopCaller(const ThisLoopCaller&) = delete;
    ThisLoopCaller& operator=(const ThisLoopCaller&) = delete;

private:
    ThisThreadsRecord record_;
    LoopCaller* outer_;
};

// On a loop's thread, from inside one of the loop's handlers: the call is
// made once the handler has returned. Takes no memory.
void LeaveCallHere(CallHere call);
// The hook after each of a loop's handlers (Loops::AfterHandler): makes
// the call left, if any, and answers it. True when the loop was handed on
// meanwhile: its answer is posted to the loop, and the thread leaves.
bool MakeCallLeftHere();

}  // namespace serve
}  // namespace orvahost
