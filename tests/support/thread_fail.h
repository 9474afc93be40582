#pragma once

// A stand-in for pthread_create, bound by symbol interposition in the test
// program that links it: once armed, thread starts after a number of them
// fail with EAGAIN, as they do when the address space or the process limit
// is used up. Disarmed, every start goes to the real one.

namespace zeftest {

// The next `successes` thread starts go through; every one after fails.
void FailThreadStartsAfter(long successes);
// Every thread start goes through again.
void AllowThreadStarts();
// Thread starts refused since the last FailThreadStartsAfter().
long ThreadStartsRefused();

}  // namespace zeftest
