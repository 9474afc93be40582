// Stand-in for the sync engine's client library: the server status comes from
// the engine state file under the simulated appliance's root.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "module/zef_engine.h"
#include "platform/sim_internal.h"

namespace {

using orvasim::internal::Guarded;

// The support text is handed out on the heap, as the engine does, so that a
// record released twice or never shows up under the sanitizers.
bool SetSupport(zef_svr_status* status, bool has, const std::string& text) {
    status->support = nullptr;
    if (!has) {
        return true;
    }
    char* copy = strdup(text.c_str());
    status->support = copy;
    return copy != nullptr;
}

bool ReadInt32(const std::vector<orvasim::internal::KeyLine>& lines, const char* key,
               int32_t* out) {
    std::string text;
    long long value = 0;
    if (!orvasim::internal::FindKey(lines, key, &text) ||
        !orvasim::internal::ParseInt(text, &value) || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    *out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

extern "C" {

int zef_svr_get_status(zef_svr_status* status) {
    namespace in = orvasim::internal;
    return Guarded(-1, [&] {
        const bool dirty = status != nullptr && !in::AllZero(status, sizeof *status);
        std::optional<orvasim::Reply> script = in::EnterStatusFill(status, dirty);
        if (status == nullptr) {
            return -1;
        }
        if (script) {
            if (script->result >= 0) {
                status->enabled = script->enabled;
                status->state = script->state;
                if (!SetSupport(status, script->hasText, script->text)) {
                    return -1;
                }
            }
            return script->result;
        }
        std::string text;
        if (!in::ReadFile(orvasim::Resolve(in::kEngineFile), &text)) {
            return -1;
        }
        const std::vector<in::KeyLine> lines = in::ParseKeyLines(text);
        int32_t enabled = 0;
        int32_t activity = 0;
        if (!ReadInt32(lines, in::kEnabledKey, &enabled) ||
            !ReadInt32(lines, in::kActivityKey, &activity)) {
            return -1;
        }
        std::string support;
        const bool hasSupport = in::FindKey(lines, in::kSupportKey, &support);
        status->enabled = enabled;
        status->state = activity;
        return SetSupport(status, hasSupport, support) ? 0 : -1;
    });
}

int zef_svr_put_status(zef_svr_status* status) {
    namespace in = orvasim::internal;
    return Guarded(-1, [&] {
        std::optional<orvasim::Reply> script = in::EnterStatusRelease(status);
        if (status == nullptr) {
            return -1;
        }
        // A scripted result does not keep the memory: what the fill handed
        // out is the caller's to release either way.
        std::free(const_cast<char*>(status->support));
        std::memset(status, 0, sizeof *status);
        return script ? script->result : 0;
    });
}

}  // extern "C"
