#pragma once

// What the host says while it dies: std::terminate, or a fatal signal (a
// handler's invalid memory access, an abort), written at once to the stderr
// the process started with, in one line that names the call under way on
// the dying thread, if any (its record, serve/hand_on.h):
//
//   zefhost: fatal signal SIGSEGV during the call T.Crash v1 segv
//   zefhost: terminate called during the call T.Crash v1 throw: std::runtime_error: boom
//
// The serving mode points descriptor 2 at its log's pipe, whose writer never
// runs again once the process is dying, so the words go to a descriptor of
// their own. The process then ends as it would have without them: by the
// same signal, with its default action (SIGABRT for std::terminate).

#include <string>
#include <string_view>

namespace orvahost {

// Once, at the start, before any other thread: keeps a duplicate of `fd`
// for the last words and takes std::terminate and the fatal signals. False
// with a message when the duplicate or a signal's handler cannot be had;
// the process then dies as it would have.
bool SayLastWords(int fd, std::string* error);

// A stack for this thread's signal handlers, from here to the end of the
// scope, unless the thread has one (a sanitizer's): a call that overran the
// thread's own stack can then still be named. Without memory for it, such a
// fault dies unnamed.
class SignalStack {
public:
    SignalStack();
    ~SignalStack();
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

private:
    void* memory_ = nullptr;
};

}  // namespace orvahost
