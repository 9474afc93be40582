// The simulated appliance's root folder: where it is, whether it is safe to
// use, and the default appliance it is set up with.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/orvasim.h"
#include "platform/sim_internal.h"

namespace orvasim {
namespace {

using internal::kDirMode;
using internal::SimState;
using internal::State;

constexpr const char kRootVariable[] = "ORVA_SIM_ROOT";
constexpr const char kRootFolderName[] = "orva-sim";

// The root SetRoot gave (null: none), read without the mutex on every call.
std::atomic<const std::string*> gRoot{nullptr};

std::string StripTrailingSlashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

// Lexical join of an appliance path onto a base folder; empty when the path
// has a ".." component, so nothing resolves outside the base.
std::string Join(std::string_view base, std::string_view appliancePath) {
    if (!base.empty() && base.back() == '/') {
        base.remove_suffix(1);
    }
    // The stand-ins' own paths are plain: absolute, no empty, "." or ".."
    // component, no trailing '/'. They join as they are.
    const bool plain = appliancePath.size() > 1 && appliancePath[0] == '/' &&
                       appliancePath.back() != '/' &&
                       appliancePath.find("//") == std::string_view::npos &&
                       appliancePath.find("/.") == std::string_view::npos;
    if (plain) {
        std::string out;
        out.reserve(base.size() + appliancePath.size());
        out.append(base).append(appliancePath);
        return out;
    }
    std::string out;
    out.reserve(base.size() + appliancePath.size() + 1);
    out.append(base);
    std::size_t pos = 0;
    while (pos <= appliancePath.size()) {
        std::size_t end = appliancePath.find('/', pos);
        if (end == std::string_view::npos) {
            end = appliancePath.size();
        }
        const std::string_view part = appliancePath.substr(pos, end - pos);
        if (part == "..") {
            return std::string();
        }
        if (!part.empty() && part != ".") {
            out += '/';
            out.append(part);
        }
        pos = end + 1;
    }
    if (out.empty()) {
        out = "/";
    }
    return out;
}

struct DefaultFile {
    const char* path;
    const char* text;
};

// The default appliance: sync server off and idle, an engine that supports
// several source clients, a running rsync daemon (pid 1 always exists), the
// network backup service on /volume1, and USB volume support on.
constexpr DefaultFile kDefaultFiles[] = {
    {internal::kSettingsFile,
     "# Platform settings. use_rsyncd_conf=\"yes\": the rsync daemon runs from its own\n"
     "# configuration file.\n"
     "use_rsyncd_conf=\"no\"\n"},
    {internal::kSupportFile,
     "# Capabilities: \"yes\" (any case) turns one on; any other value or no line: off.\n"
     "support_usb_volume=\"yes\"\n"},
    {internal::kRsyncPidFile, "1\n"},
    {internal::kEngineFile,
     "# Sync engine. enabled: 1 on, 0 off. activity: 0 idle, 1 syncing, other: unknown.\n"
     "# support: the engine's support text; remove the line for none.\n"
     "enabled=\"0\"\n"
     "activity=\"0\"\n"
     "support=\"ZEFMULTI-SRC-SUPPORT\"\n"},
    {"/etc/services/3.conf",
     "# Network backup service. An empty or missing volume: no volume configured.\n"
     "name=\"netbackup\"\n"
     "volume=\"/volume1\"\n"},
    {internal::kVolumesFile,
     "# <volume path> <flags>. Flags bit 0x4: the sync service is registered on it.\n"
     "/volume1 4\n"
     "/volume2 0\n"},
    {internal::kServiceMapFile, "# <service> <volume path>, one line per registration.\n"},
    {internal::kSettingsLockFile, ""},
    {internal::kStateLockFile, ""},
};

// Every folder of the appliance, each after the one holding it.
constexpr const char* kApplianceDirs[] = {"/etc",      "/etc/services", "/var",        "/var/run",
                                          "/var/lock", "/var/lib",      "/var/lib/zef"};

}  // namespace

// ---- the root folder ------------------------------------------------------------

namespace {

constexpr const char kOtherRoot[] = "choose another root with --root DIR or ORVA_SIM_ROOT";

// ${XDG_STATE_HOME:-$HOME/.local/state}/orva-sim; empty without either.
std::string HomeRoot() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && *state != '\0') {
        return StripTrailingSlashes(state) + "/" + kRootFolderName;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return StripTrailingSlashes(home) + "/.local/state/" + kRootFolderName;
    }
    return std::string();
}

std::string FallbackRoot() {
    return "/tmp/" + std::string(kRootFolderName) + "-" + std::to_string(getuid());
}

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The root or a folder of the appliance: a real folder, the user's, that
// nobody else can write to. A missing one passes.
bool CheckOwnFolder(const std::string& dir, const std::string& what, std::string* problem) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return true;  // nothing there, or nothing can be
        }
        *problem = "cannot look at " + what + " " + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *problem = what + " " + dir +
                   " is not a folder (a symbolic link or a file): remove it, or " + kOtherRoot;
        return false;
    }
    if (st.st_uid != geteuid()) {
        *problem = what + " " + dir + " belongs to user " + std::to_string(st.st_uid) +
                   ", not to you (user " + std::to_string(geteuid()) + "): have it removed, or " +
                   kOtherRoot;
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *problem = what + " " + dir + " can be changed by others (mode " + ModeText(st.st_mode) +
                   "): make it yours alone with: chmod go-w '" + dir + "'";
        return false;
    }
    return true;
}

std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The folders above the root, as the kernel walks them: whoever can change
// one of them can put a folder of their own in the root's place.
bool CheckFoldersAbove(const std::string& dir, std::string* problem) {
    std::string path = dir;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            *problem = std::string("cannot tell the current folder: ") + std::strerror(errno);
            return false;
        }
        path = std::string(cwd) + "/" + path;
    }
    // The nearest folder that exists, as it really is (links resolved).
    char real[PATH_MAX];
    std::string above = realpath(path.c_str(), real) != nullptr ? ParentOf(real) : ParentOf(path);
    while (realpath(above.c_str(), real) == nullptr) {
        if (above == "/") {
            *problem = "cannot look at the folders above " + dir + ": " + std::strerror(errno);
            return false;
        }
        above = ParentOf(above);
    }
    for (std::string folder = real;; folder = ParentOf(folder)) {
        struct stat st;
        if (stat(folder.c_str(), &st) != 0) {
            *problem = "cannot look at " + folder + ": " + std::strerror(errno);
            return false;
        }
        const bool othersOwn = st.st_uid != 0 && st.st_uid != geteuid();
        const bool othersWrite =
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
        if (othersOwn || othersWrite) {
            *problem = "the simulated appliance's root " + dir + " lies in " + folder +
                       ", which others can change (owner " + std::to_string(st.st_uid) + ", mode " +
                       ModeText(st.st_mode) +
                       "): choose a root in a folder that only you or root can change, with "
                       "--root DIR or ORVA_SIM_ROOT";
            return false;
        }
        if (folder == "/") {
            return true;
        }
    }
}

}  // namespace

std::string DefaultRoot() {
    std::string home = HomeRoot();
    return home.empty() ? FallbackRoot() : home;
}

bool CheckRoot(const std::string& dir, std::string* problem) {
    std::string ignored;
    std::string& message = problem != nullptr ? *problem : ignored;
    if (dir.empty()) {
        message = "no root folder given";
        return false;
    }
    if (!CheckOwnFolder(dir, "the simulated appliance's root", &message) ||
        !CheckFoldersAbove(dir, &message)) {
        return false;
    }
    for (const char* sub : kApplianceDirs) {
        if (!CheckOwnFolder(Join(dir, sub), "the appliance's folder", &message)) {
            return false;
        }
    }
    return true;
}

bool CheckedRoot(std::string* root, std::string* problem) {
    std::string ignored;
    std::string& message = problem != nullptr ? *problem : ignored;
    *root = Root();
    // Made before the check, so that a folder somebody else made first is
    // refused, and none can be made after it.
    if (*root == FallbackRoot() && mkdir(root->c_str(), kDirMode) != 0 && errno != EEXIST) {
        message =
            "cannot create the simulated appliance's root " + *root + ": " + std::strerror(errno);
        return false;
    }
    return CheckRoot(*root, &message);
}

std::string Root() {
    if (const std::string* root = gRoot.load()) {
        return *root;
    }
    const char* env = std::getenv(kRootVariable);
    if (env != nullptr && *env != '\0') {
        return StripTrailingSlashes(env);
    }
    return DefaultRoot();
}

void SetRoot(const std::string& dir) {
    std::string root = StripTrailingSlashes(dir);
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    if (root.empty()) {
        gRoot.store(nullptr);
        return;
    }
    auto same =
        std::find_if(s.roots.begin(), s.roots.end(),
                     [&](const std::unique_ptr<const std::string>& r) { return *r == root; });
    if (same == s.roots.end()) {
        s.roots.push_back(std::make_unique<const std::string>(std::move(root)));
        same = s.roots.end() - 1;
    }
    gRoot.store(same->get());
}

std::string Resolve(const std::string& appliancePath) {
    return internal::Resolved(appliancePath);
}

bool InitRoot(const std::string& dir, std::string* error) {
    std::string ignored;
    std::string& message = error != nullptr ? *error : ignored;
    if (dir.empty()) {
        message = "no root folder given";
        return false;
    }
    if (!internal::MakeDirs(dir, &message)) {
        return false;
    }
    if (!CheckRoot(dir, &message)) {
        return false;
    }
    for (const char* sub : kApplianceDirs) {
        if (!internal::MakeDirs(Join(dir, sub), &message)) {
            return false;
        }
    }
    for (const DefaultFile& file : kDefaultFiles) {
        if (!internal::CreateFileIfMissing(Join(dir, file.path), file.text, &message)) {
            return false;
        }
    }
    return true;
}

bool IsAppliance(const std::string& dir) {
    if (dir.empty()) {
        return false;
    }
    for (const DefaultFile& file : kDefaultFiles) {
        struct stat info {};
        if (stat(Join(dir, file.path).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            return true;
        }
    }
    return false;
}

namespace internal {

std::string Resolved(std::string_view appliancePath) {
    if (const std::string* root = gRoot.load()) {
        return Join(*root, appliancePath);
    }
    return Join(Root(), appliancePath);
}

const std::string& ResolvedKept(std::string_view appliancePath) {
    struct Kept {
        const std::string* root = nullptr;  // roots are never freed: one pointer, one root
        std::string path;
        std::string joined;
    };
    thread_local Kept kept;
    const std::string* root = gRoot.load();
    if (root == nullptr) {
        // The root comes from the environment, which may change between calls.
        kept.root = nullptr;
        kept.joined = Resolved(appliancePath);
        return kept.joined;
    }
    if (kept.root != root || kept.path != appliancePath) {
        kept.root = root;
        kept.path.assign(appliancePath);
        kept.joined = Join(*root, appliancePath);
    }
    return kept.joined;
}

std::string ServiceFile(int service) {
    return std::string(kServicesDir) + "/" + std::to_string(service) + ".conf";
}

std::optional<std::string> ResolveCallerPath(const char* appliancePath) {
    if (appliancePath == nullptr || appliancePath[0] != '/') {
        return std::nullopt;
    }
    std::string resolved = Resolved(appliancePath);
    if (resolved.empty()) {
        return std::nullopt;
    }
    return resolved;
}

}  // namespace internal
}  // namespace orvasim
