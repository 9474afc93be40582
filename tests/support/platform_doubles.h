#pragma once

// Allocation-free doubles of the engine and platform functions, for tests
// that must see every allocation as the module's own (the allocation sweep)
// or draw every platform answer from their input (the fuzz targets). Linked
// into an executable that exports its symbols, they take the place of the
// simulated appliance for the loaded module. One script per thread.

#include <cstdint>

namespace zeftest {

struct PlatformScript {
    int statusFill[2] = {0, 0};  // results of the first and the second status fill
    int32_t enabled = 0;
    int32_t state = 0;
    const char* support = nullptr;  // handed out as is; null gives a null pointer

    int lockResult = 0;
    int keyResult = 0;
    const char* keyValue = "no";  // copied raw, at most the size given, NUL only if it fits
    int keyValueLength = 2;
    int pidAlive = 1;
    int switchResult[2] = {0, 0};  // the first and the second ORVAUISetZEF call
    int capability = 0;
    int settingsResult = 1;
    const char* settingsPath = "/volume1";  // copied raw into the record's path field
    int settingsPathLength = 8;
    int parseResult = 0;
    uint32_t volumeFlags = 4;
    int registerResult = 0;
    int unregisterResult = 0;
};

// What the doubles saw since the last SetPlatformScript on this thread.
struct PlatformCounters {
    int statusFills = 0;
    int statusReleases = 0;
    int liveStatusRecords = 0;  // filled and not yet released
    int dirtyRecords = 0;       // records handed to a fill that were not all zero
    int foreignReleases = 0;    // releases of a record that is not all zero and was not filled
    int locksHeld = 0;
    int lockCalls = 0;
    int unlockCalls = 0;
    int callsWhileLocked = 0;  // platform calls other than the key read made under the lock
    int switchCalls = 0;
    int otherCalls = 0;
};

void SetPlatformScript(const PlatformScript& script);
const PlatformCounters& Counters();

}  // namespace zeftest
