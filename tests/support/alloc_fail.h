#pragma once

// Makes the Nth allocation of a thread (the caller's, as a rule) fail:
// operator new throws std::bad_alloc and malloc or calloc returns null (which JsonCpp
// turns into Json::RuntimeError). Only the armed thread is affected, and only until the
// failure is disarmed. Linked into a test executable, it replaces the global
// allocation functions for the whole process, the loaded module included.

namespace zeftest {

// Counting restarts; allocation number n (1-based) will fail.
void ArmAllocationFailure(long n);
// The same on another thread, by its kernel id (ThreadNamed()).
void ArmAllocationFailureOn(long thread, long n);
// The kernel id of this process's thread of that name; 0 when there is none.
long ThreadNamed(const char* name);
// The same, waiting up to 5 s for a thread that names itself as it starts.
long AwaitThreadNamed(const char* name);
// Stops failing; true when the armed allocation was reached (and failed).
bool DisarmAllocationFailure();
// Allocations counted since the last arm.
long AllocationsSinceArm();

}  // namespace zeftest
