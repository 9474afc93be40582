// Stand-in for the platform's core utility library: the settings-file lock,
// the key reader, pid files and the capability table, on files under the
// simulated appliance's root.

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "module/orva_platform.h"
#include "platform/sim_internal.h"

namespace {

namespace in = orvasim::internal;
using in::Call;
using in::Guarded;

// The lock argument's bit that names the settings file; the low bits choose
// the lock's mode, which the simulation always takes as exclusive.
constexpr int kSettingsLockBit = 0x800;
constexpr const char kYes[] = "yes";

// Each thread holds the settings-file lock through a descriptor of its own:
// flock conflicts between descriptors, so threads exclude each other as
// processes do.
thread_local int tSettingsLockFd = -1;

std::string Args(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) {
            out += ", ";
        }
        out += part;
    }
    return out;
}

// A wait the caller leaves open (a negative one) still ends: a lock that
// another process never releases fails the call instead of stalling it.
constexpr int kLongestOpenWaitSeconds = 10;

std::chrono::milliseconds LockWait(int timeoutSeconds) {
    return std::chrono::seconds(timeoutSeconds < 0 ? kLongestOpenWaitSeconds : timeoutSeconds);
}

}  // namespace

extern "C" {

int OLIBCFileLock(int flags, int timeout) {
    constexpr const char kName[] = "OLIBCFileLock";
    return Guarded(-1, [&] {
        auto script = in::Enter(kName, [&] {
            return Call(kName, Args({std::to_string(flags), std::to_string(timeout)}));
        });
        if (script) {
            return script->result;
        }
        // Not re-entrant: a second take on the same thread is refused at once
        // rather than silently sharing the lock.
        if ((flags & kSettingsLockBit) == 0 || tSettingsLockFd >= 0) {
            return -1;
        }
        const int fd = in::OpenLockFile(in::RootDescriptor(), in::kSettingsLockFile);
        if (fd < 0) {
            return -1;
        }
        if (!in::LockWithin(in::LockName::kSettings, fd, LockWait(timeout))) {
            close(fd);
            return -1;
        }
        tSettingsLockFd = fd;
        in::NoteSettingsLockTaken();
        return 0;
    });
}

int OLIBCFileUnlock(int flags) {
    constexpr const char kName[] = "OLIBCFileUnlock";
    return Guarded(-1, [&] {
        auto script = in::Enter(kName, [&] { return Call(kName, std::to_string(flags)); });
        if (script) {
            return script->result;
        }
        if ((flags & kSettingsLockBit) == 0 || tSettingsLockFd < 0) {
            return -1;
        }
        in::Unlock(in::LockName::kSettings, tSettingsLockFd);
        tSettingsLockFd = -1;
        in::NoteSettingsLockReleased();
        return 0;
    });
}

int OLIBCFileGetKeyValue(const char* file, const char* key, char* value, int size, int flags) {
    constexpr const char kName[] = "OLIBCFileGetKeyValue";
    return Guarded(-1, [&] {
        auto script = in::Enter(kName, [&] {
            return Call(kName, Args({in::Text(file), in::Text(key), std::to_string(size),
                                     std::to_string(flags)}));
        });
        if (script) {
            if (script->result != -1 && script->hasText && value != nullptr && size > 0) {
                in::CopyScriptedText(value, static_cast<std::size_t>(size), script->text);
            }
            return script->result;
        }
        std::string found;
        if (!in::IsCallerPath(file) || key == nullptr || value == nullptr || size <= 0 ||
            !in::ReadKey(file, key, &found)) {
            return -1;
        }
        return static_cast<int>(in::CopyField(value, static_cast<std::size_t>(size), found));
    });
}

int OLIBCProcAliveByPidFile(const char* pidFile) {
    constexpr const char kName[] = "OLIBCProcAliveByPidFile";
    return Guarded(0, [&] {
        auto script = in::Enter(kName, [&] { return Call(kName, in::Text(pidFile)); });
        if (script) {
            return script->result;
        }
        std::string text;
        if (!in::IsCallerPath(pidFile) || !in::ReadFile(pidFile, &text)) {
            return 0;
        }
        // A pid file holds the number and usually a newline.
        long long pid = 0;
        if (!in::ParseInt(in::Trim(text, in::kBlanksAndNewlines), &pid) || pid <= 0 ||
            pid > INT_MAX) {
            return 0;
        }
        // EPERM: the process exists but belongs to someone else.
        return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? 1 : 0;
    });
}

int OLIBCSupportGet(const char* capability) {
    constexpr const char kName[] = "OLIBCSupportGet";
    return Guarded(0, [&] {
        auto script = in::Enter(kName, [&] { return Call(kName, in::Text(capability)); });
        if (script) {
            return script->result;
        }
        std::string value;
        if (capability == nullptr || !in::ReadKey(in::kSupportFile, capability, &value)) {
            return 0;
        }
        return strcasecmp(value.c_str(), kYes) == 0 ? 1 : 0;
    });
}

}  // extern "C"
