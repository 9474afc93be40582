#pragma once

// Makes the Nth allocation of the calling thread fail: operator new throws
// std::bad_alloc and malloc returns null (which JsonCpp turns into
// Json::RuntimeError). Only the thread that armed it is affected, and only
// until it disarms. Linked into a test executable, it replaces the global
// allocation functions for the whole process, the loaded module included.

namespace zeftest {

// Counting restarts; allocation number n (1-based) will fail.
void ArmAllocationFailure(long n);
// Stops failing; true when the armed allocation was reached (and failed).
bool DisarmAllocationFailure();
// Allocations counted since the last arm.
long AllocationsSinceArm();

}  // namespace zeftest
