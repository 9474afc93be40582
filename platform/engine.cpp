// Stand-in for the sync engine's client library: the server status comes from
// the engine state file under the simulated appliance's root.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "module/zef_engine.h"
#include "platform/sim_internal.h"

namespace {

using orvasim::internal::Guarded;

// The support text is handed out on the heap, as the engine does, so that a
// record released twice or never shows up under the sanitizers.
bool SetSupport(zef_svr_status* status, bool has, std::string_view text) {
    status->support = nullptr;
    if (!has) {
        return true;
    }
    char* copy = strndup(text.data(), text.size());
    status->support = copy;
    return copy != nullptr;
}

bool ReadInt32(std::string_view text, const char* key, int32_t* out) {
    std::string_view found;
    long long value = 0;
    // Numbers fit the string's own storage: no allocation.
    if (!orvasim::internal::FindKeyInText(text, key, &found) ||
        !orvasim::internal::ParseInt(std::string(found), &value) || value < INT32_MIN ||
        value > INT32_MAX) {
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
        std::optional<orvasim::Reply> script = in::EnterStatusFill(status, sizeof *status);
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
        std::string spare;
        std::string_view text;
        if (!in::ReadFileView(in::kEngineFile, &spare, &text)) {
            return -1;
        }
        int32_t enabled = 0;
        int32_t activity = 0;
        if (!ReadInt32(text, in::kEnabledKey, &enabled) ||
            !ReadInt32(text, in::kActivityKey, &activity)) {
            return -1;
        }
        std::string_view support;
        const bool hasSupport = in::FindKeyInText(text, in::kSupportKey, &support);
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
