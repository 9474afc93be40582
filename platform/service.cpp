// Stand-in for the platform's service and volume library and the sync
// server's switch: service settings, the volume table and the service map,
// on files under the simulated appliance's root.

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "module/orva_platform.h"
#include "platform/sim_internal.h"

namespace {

namespace in = orvasim::internal;
using in::Call;
using in::CopyField;
using in::Guarded;

// Added to a journal line's arguments when the record came in with a nonzero byte, as in
// "ORVAServiceSettingGet(3, dirty)".
constexpr const char kDirty[] = ", dirty";

// A map line is split at its first blank, so a service name must be one word: "a b" on /volume1
// would read back as service "a" with the path "b /volume1".
bool IsWord(const std::string& s) {
    return !s.empty() && s.find_first_of(" \t\r\n") == std::string::npos;
}

// The service map as its raw lines (comments kept for the rewrite). A missing
// map is an empty one; an unreadable one is an error.
bool ReadMapLines(const in::StateLock& lock, std::vector<std::string>* lines) {
    std::string text;
    if (!in::ReadFile(lock.root(), in::kServiceMapFile, &text)) {
        // errno has to be looked at before another call can change it. Errors other than a missing
        // file must stop the caller, which would otherwise rewrite the map from an empty list and
        // lose its registrations.
        if (errno != ENOENT) {
            return false;
        }
        text.clear();
    }
    *lines = in::SplitLines(text);
    return true;
}

// Replaces the whole map, so `lines` must come from a ReadMapLines made under the same lock. Each
// line gets a newline, also a last one that had none.
bool WriteMapLines(const in::StateLock& lock, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return in::WriteFileAtomic(lock, in::kServiceMapFile, text);
}

// The volume holding `path`: the volume itself or a path inside it. The
// longest match wins, should volumes ever nest.
const in::Volume* FindVolume(const std::vector<in::Volume>& volumes, const std::string& path) {
    // Points into `volumes`, so the result lasts only as long as that vector stays unchanged.
    const in::Volume* best = nullptr;
    for (const in::Volume& v : volumes) {
        // The '/' after the prefix keeps /volume10/a out of /volume1: the character at index 8 is
        // '0'. The size test comes first so that this index exists.
        const bool inside = path.size() > v.path.size() &&
                            path.compare(0, v.path.size(), v.path) == 0 &&
                            path[v.path.size()] == '/';
        if ((path == v.path || inside) && (best == nullptr || v.path.size() > best->path.size())) {
            best = &v;
        }
    }
    return best;
}

}  // namespace

extern "C" {

int ORVAServiceSettingGet(int service, ORVAServiceSetting* setting) {
    constexpr const char kName[] = "ORVAServiceSettingGet";
    return Guarded(-1, [&] {
        // Whether the caller handed a dirty record matters to the journal only.
        auto script = in::Enter(kName, [&] {
            const bool dirty = setting != nullptr && !in::AllZero(setting, sizeof *setting);
            return Call(kName, std::to_string(service) + (dirty ? kDirty : ""));
        });
        if (script) {
            if (script->result > 0 && script->hasText && setting != nullptr) {
                in::CopyScriptedText(setting->volumePath, sizeof setting->volumePath, script->text);
            }
            return script->result;
        }
        // `text`, and `volume` cut from it, are views into this thread's read buffer or `spare`.
        // Another file read on this thread may overwrite them, so the value is copied out before
        // any other read.
        std::string spare;
        std::string_view text;
        if (setting == nullptr || !in::ReadFileView(in::ServiceFile(service), &spare, &text)) {
            return -1;
        }
        std::string_view volume;
        // A readable file without a volume is 0, not an error: volume="" ends here, with the
        // record left as it was. Only a file that can't be read gives -1.
        if (!in::FindKeyInText(text, in::kVolumeKey, &volume) || volume.empty()) {
            return 0;
        }
        CopyField(setting->volumePath, sizeof setting->volumePath, volume);
        return 1;
    });
}

int VolumePathParseEx(const char* path, ORVAVolumeInfo* volume) {
    constexpr const char kName[] = "VolumePathParseEx";
    return Guarded(-1, [&] {
        auto script = in::Enter(kName, [&] {
            const bool dirty = volume != nullptr && !in::AllZero(volume, sizeof *volume);
            return Call(kName, in::Text(path) + (dirty ? kDirty : ""));
        });
        if (script) {
            if (script->result >= 0 && volume != nullptr) {
                volume->flags = script->flags;
                if (script->hasText) {
                    CopyField(volume->path, sizeof volume->path, script->text);
                } else if (path != nullptr) {
                    // A scripted reply does no table lookup: /volume1/photo stays whole here,
                    // while the lookup below cuts it to /volume1.
                    CopyField(volume->path, sizeof volume->path, path);
                }
            }
            return script->result;
        }
        std::vector<in::Volume> volumes;
        // The null tests also protect FindVolume, which makes a std::string of `path`. One
        // malformed line in the volume table fails ReadVolumes, and with it the lookup of every
        // path.
        if (path == nullptr || volume == nullptr || !in::ReadVolumes(&volumes)) {
            return -1;
        }
        const in::Volume* found = FindVolume(volumes, path);
        if (found == nullptr) {
            return -1;
        }
        CopyField(volume->path, sizeof volume->path, found->path);
        // ReadVolumes refuses flags above UINT32_MAX, so the cast drops no bits.
        volume->flags = static_cast<uint32_t>(found->flags);
        return 0;
    });
}

// Adds one service and volume pair to the map. `flags` goes to the journal only, and the volume
// table's own flags stay as they are.
int ORVAServiceVolumeRegister(const char* service, const ORVAVolumeInfo* volume, int flags) {
    constexpr const char kName[] = "ORVAServiceVolumeRegister";
    return Guarded(-1, [&] {
        // The field may lack its NUL, so the read is bounded by the field's size.
        const std::string volumePath = volume == nullptr
                                           ? in::Text(nullptr)
                                           : in::BoundedText(volume->path, sizeof volume->path);
        // Entered before the arguments are checked, so a scripted result is returned even for
        // arguments that would be refused below.
        auto script = in::Enter(kName, [&] {
            return Call(kName,
                        in::Text(service) + ", " + volumePath + ", " + std::to_string(flags));
        });
        if (script) {
            return script->result;
        }
        // A path that fills the field without its NUL was never a valid fill.
        if (service == nullptr || !IsWord(service) || volume == nullptr ||
            strnlen(volume->path, sizeof volume->path) == sizeof volume->path ||
            volumePath.empty() || volumePath[0] != '/' ||
            volumePath.find_first_of("\r\n") != std::string::npos) {
            // A line break in the path would turn one registration into two map lines.
            return -1;
        }
        // Held from the read to the rewrite; otherwise two processes could read the same map and
        // the later write would drop the other's line. UpdateKey must not be called meanwhile: it
        // takes this lock again on another descriptor and would wait in vain.
        in::StateLock lock;
        std::vector<std::string> lines;
        if (!lock.held() || !ReadMapLines(lock, &lines)) {
            return -1;
        }
        for (const std::string& line : lines) {
            in::WordLine entry;
            if (in::SplitWordLine(line, &entry) && entry.first == service &&
                entry.second == volumePath) {
                // Registering the same pair again succeeds without a write. Both words must match,
                // since a service may stand on several volumes.
                return 0;
            }
        }
        lines.push_back(std::string(service) + " " + volumePath);
        return WriteMapLines(lock, lines) ? 0 : -1;
    });
}

// Takes no volume: every registration of the service goes, whichever volume it names.
int ORVAServiceVolumeUnregister(const char* service, int flags) {
    constexpr const char kName[] = "ORVAServiceVolumeUnregister";
    return Guarded(-1, [&] {
        auto script = in::Enter(
            kName, [&] { return Call(kName, in::Text(service) + ", " + std::to_string(flags)); });
        if (script) {
            return script->result;
        }
        if (service == nullptr || !IsWord(service)) {
            return -1;
        }
        in::StateLock lock;
        std::vector<std::string> lines;
        if (!lock.held() || !ReadMapLines(lock, &lines)) {
            return -1;
        }
        std::vector<std::string> kept;
        for (const std::string& line : lines) {
            in::WordLine entry;
            // Comment and blank lines fail the split and are kept, as are other services' lines.
            if (!in::SplitWordLine(line, &entry) || entry.first != service) {
                kept.push_back(line);
            }
        }
        // Equal sizes mean that nothing was removed: this counts as success and the map isn't
        // rewritten.
        if (kept.size() == lines.size()) {
            return 0;
        }
        return WriteMapLines(lock, kept) ? 0 : -1;
    });
}

int ORVAUISetZEF(int enable, int arg2, int arg3) {
    constexpr const char kName[] = "ORVAUISetZEF";
    return Guarded(-1, [&] {
        auto script = in::Enter(kName, [&] {
            return Call(kName, std::to_string(enable) + ", " + std::to_string(arg2) + ", " +
                                   std::to_string(arg3));
        });
        if (script) {
            return script->result;
        }
        // UpdateKey takes the state lock itself, so none is taken here. It keeps the engine file's
        // other lines, such as activity. Any nonzero `enable` is stored as "1"; arg2 and arg3
        // reach only the journal.
        return in::UpdateKey(in::kEngineFile, in::kEnabledKey, enable != 0 ? "1" : "0") ? 0 : -1;
    });
}

}  // extern "C"
