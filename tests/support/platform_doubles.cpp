/*
 * Stands in for the platform and engine functions the module calls, returning what a script says
 * and counting how it was called. Script, counters and the list of filled status records belong to
 * the calling thread, so a test sets the script on the same thread that runs the module.
 * SetPlatformScript also clears the counters and the list. Misuse such as an unzeroed record, a
 * foreign release or a call made under the lock only raises a counter for the test to check.
 */
#include "tests/support/platform_doubles.h"

#include <cstring>

#include "module/orva_platform.h"
#include "module/zef_engine.h"

namespace zeftest {

namespace {

// Fills beyond this many unreleased records are not tracked, so they do not raise
// liveStatusRecords.
constexpr int kMaxRecords = 8;

struct ThreadState {
    PlatformScript script;
    PlatformCounters counters;
    const void* filled[kMaxRecords];
    int filledCount;
};

thread_local ThreadState tState;

// Looks at every byte of a record, padding included, so callers have to clear the whole struct and
// not just its fields.
bool AllZero(const void* p, std::size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Terminates only when there is room left: 3 bytes into a room of 8 get a zero at index 3, while 8
// or more fill it with no terminator. A script can thus hand the module an unterminated field.
void CopyRaw(char* to, std::size_t room, const char* from, int length) {
    if (from == nullptr || length <= 0) {
        return;
    }
    const std::size_t n =
        static_cast<std::size_t>(length) < room ? static_cast<std::size_t>(length) : room;
    std::memcpy(to, from, n);
    if (n < room) {
        to[n] = '\0';
    }
}

// Reading a key and unlocking skip this count, being what the lock is held for. OLIBCFileLock
// calls it before raising locksHeld, so only a lock taken while another is held counts as a call
// under the lock.
void Call() {
    ++tState.counters.otherCalls;
    if (tState.counters.locksHeld != 0) {
        ++tState.counters.callsWhileLocked;
    }
}

}  // namespace

void SetPlatformScript(const PlatformScript& script) {
    tState.script = script;
    tState.counters = PlatformCounters();
    tState.filledCount = 0;
}

const PlatformCounters& Counters() {
    return tState.counters;
}

}  // namespace zeftest

using zeftest::tState;

extern "C" {

int zef_svr_get_status(zef_svr_status* status) {
    zeftest::Call();
    if (!zeftest::AllZero(status, sizeof(*status))) {
        ++tState.counters.dirtyRecords;
    }
    // The first fill uses entry 0 of the script, the second and all later ones entry 1.
    const int fill = tState.counters.statusFills < 2 ? tState.counters.statusFills : 1;
    ++tState.counters.statusFills;
    const int result = tState.script.statusFill[fill];
    if (result >= 0) {
        status->enabled = tState.script.enabled;
        status->state = tState.script.state;
        status->support = tState.script.support;
    }
    // Tracked even when the result is a failure, so a caller that skips the release after a failed
    // read shows up in liveStatusRecords.
    if (tState.filledCount < zeftest::kMaxRecords) {
        tState.filled[tState.filledCount++] = status;
        ++tState.counters.liveStatusRecords;
    }
    return result;
}

int zef_svr_put_status(zef_svr_status* status) {
    zeftest::Call();
    ++tState.counters.statusReleases;
    for (int i = 0; i < tState.filledCount; ++i) {
        if (tState.filled[i] == status) {
            // The last entry fills the gap, as order does not matter. Clearing the record
            // afterwards means a second release finds only zeros and is not counted as foreign.
            tState.filled[i] = tState.filled[--tState.filledCount];
            --tState.counters.liveStatusRecords;
            std::memset(status, 0, sizeof(*status));
            return 0;
        }
    }
    if (!zeftest::AllZero(status, sizeof(*status))) {
        ++tState.counters.foreignReleases;
    }
    return 0;
}

int OLIBCFileLock(int, int) {
    zeftest::Call();
    ++tState.counters.lockCalls;
    if (tState.script.lockResult == 0) {
        ++tState.counters.locksHeld;
    }
    return tState.script.lockResult;
}

int OLIBCFileGetKeyValue(const char*, const char*, char* value, int size, int) {
    // A result of -1 leaves the caller's buffer untouched; any other result, negative ones
    // included, copies the scripted value.
    if (tState.script.keyResult != -1 && size > 0) {
        zeftest::CopyRaw(value, static_cast<std::size_t>(size), tState.script.keyValue,
                         tState.script.keyValueLength);
    }
    return tState.script.keyResult;
}

int OLIBCFileUnlock(int) {
    ++tState.counters.unlockCalls;
    --tState.counters.locksHeld;
    return 0;
}

int OLIBCProcAliveByPidFile(const char*) {
    zeftest::Call();
    return tState.script.pidAlive;
}

int OLIBCSupportGet(const char*) {
    zeftest::Call();
    return tState.script.capability;
}

int ORVAServiceSettingGet(int, ORVAServiceSetting* setting) {
    zeftest::Call();
    if (!zeftest::AllZero(setting, sizeof(*setting))) {
        ++tState.counters.dirtyRecords;
    }
    if (tState.script.settingsResult > 0) {
        zeftest::CopyRaw(setting->volumePath, sizeof(setting->volumePath),
                         tState.script.settingsPath, tState.script.settingsPathLength);
    }
    return tState.script.settingsResult;
}

int VolumePathParseEx(const char* path, ORVAVolumeInfo* volume) {
    zeftest::Call();
    if (!zeftest::AllZero(volume, sizeof(*volume))) {
        ++tState.counters.dirtyRecords;
    }
    if (tState.script.parseResult >= 0) {
        // The path must be a terminated string: strnlen past the record would
        // show up under the sanitizer.
        const std::size_t length = std::strlen(path);
        // One byte of room is held back, so a path that fills the rest leaves the last byte as the
        // caller set it: zero in a cleared record.
        zeftest::CopyRaw(
            volume->path, sizeof(volume->path) - 1, path,
            static_cast<int>(length < sizeof(volume->path) - 1 ? length
                                                               : sizeof(volume->path) - 1));
        volume->flags = tState.script.volumeFlags;
    }
    return tState.script.parseResult;
}

int ORVAServiceVolumeRegister(const char*, const ORVAVolumeInfo*, int) {
    zeftest::Call();
    return tState.script.registerResult;
}

int ORVAServiceVolumeUnregister(const char*, int) {
    zeftest::Call();
    return tState.script.unregisterResult;
}

int ORVAUISetZEF(int, int, int) {
    zeftest::Call();
    // Scripted like the status fills: entry 0 for the first switch, entry 1 from then on, so a
    // first attempt and a later one can differ.
    const int call = tState.counters.switchCalls < 2 ? tState.counters.switchCalls : 1;
    ++tState.counters.switchCalls;
    return tState.script.switchResult[call];
}

}  // extern "C"
