// The simulated appliance's root folder: where it is, whether it is safe to
// use, its one descriptor, and the default appliance it is set up with.

#include <fcntl.h>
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

using internal::RootFolder;

// The root SetRoot gave (null: none), read without the mutex on every call.
std::atomic<const RootFolder*> gRoot{nullptr};
// The root last named by the environment (or the default), while none is set.
std::atomic<const RootFolder*> gNamedRoot{nullptr};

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

// The root or a folder of the appliance, as `st` (an lstat or fstat of it)
// tells: a real folder, the user's, that nobody else can write to.
bool CheckOwnFolder(const struct stat& st, const std::string& dir, const std::string& what,
                    std::string* problem) {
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

constexpr const char kRootWhat[] = "the simulated appliance's root";
constexpr const char kFolderWhat[] = "the appliance's folder";

// mkdir -p of the root, each folder made this user's alone. Only after the
// folders above passed their check: nobody else can put one of theirs on
// the way meanwhile.
bool MakeRootPath(const std::string& dir, std::string* problem) {
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string prefix = dir.substr(0, slash);
        if (!prefix.empty() && mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) {
            *problem =
                std::string("cannot create ") + kRootWhat + " " + dir + ": " + std::strerror(errno);
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

// The appliance's folders inside an opened root, each checked as it is
// (never through a link: the one before it passed first).
bool CheckApplianceFolders(int fd, const std::string& dir, std::string* problem) {
    for (const char* sub : kApplianceDirs) {
        struct stat st;
        if (fstatat(fd, sub + 1, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                continue;  // nothing there yet
            }
            *problem = std::string("cannot look at ") + kFolderWhat + " " + Join(dir, sub) + ": " +
                       std::strerror(errno);
            return false;
        }
        if (!CheckOwnFolder(st, Join(dir, sub), kFolderWhat, problem)) {
            return false;
        }
    }
    return true;
}

// Opens `dir` as a root: the folders above it checked, made when missing
// (when `make`), opened without following a link, and checked on the
// descriptor. out->fd is -1 with out->problem when refused.
void OpenRootFolder(const std::string& dir, bool make, RootFolder* out) {
    out->path = dir;
    out->fd = -1;
    if (dir.empty()) {
        out->problem = "no root folder given";
        return;
    }
    if (!CheckFoldersAbove(dir, &out->problem) || (make && !MakeRootPath(dir, &out->problem))) {
        return;
    }
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        out->problem =
            errno == ELOOP || errno == ENOTDIR
                ? std::string(kRootWhat) + " " + dir +
                      " is not a folder (a symbolic link or a file): remove it, or " + kOtherRoot
                : std::string("cannot open ") + kRootWhat + " " + dir + ": " + std::strerror(errno);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        out->problem =
            std::string("cannot look at ") + kRootWhat + " " + dir + ": " + std::strerror(errno);
    } else if (CheckOwnFolder(st, dir, kRootWhat, &out->problem) &&
               CheckApplianceFolders(fd, dir, &out->problem)) {
        out->fd = fd;
        out->dev = st.st_dev;
        out->ino = st.st_ino;
        out->problem.clear();
        return;
    }
    close(fd);
}

// Keeps an opened root for the life of the process, or the entry of the
// same folder (the same refusal) kept before, closing the new descriptor.
const RootFolder* Keep(RootFolder opened) {
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    for (const std::unique_ptr<const RootFolder>& kept : s.roots) {
        const bool sameFolder =
            opened.fd >= 0 && kept->fd >= 0 && kept->dev == opened.dev && kept->ino == opened.ino;
        const bool sameRefusal = opened.fd < 0 && kept->fd < 0 && kept->problem == opened.problem;
        if (kept->path == opened.path && (sameFolder || sameRefusal)) {
            if (opened.fd >= 0) {
                close(opened.fd);
            }
            return kept.get();
        }
    }
    s.roots.push_back(std::make_unique<const RootFolder>(std::move(opened)));
    return s.roots.back().get();
}

const RootFolder* Opened(const std::string& dir) {
    RootFolder opened;
    OpenRootFolder(dir, true, &opened);
    return Keep(std::move(opened));
}

// The root named by the environment or the default, opened anew whenever
// the name changes.
std::string NamedRootPath() {
    const char* env = std::getenv(kRootVariable);
    if (env != nullptr && *env != '\0') {
        return StripTrailingSlashes(env);
    }
    return DefaultRoot();
}

const RootFolder* NamedRoot() {
    const std::string path = NamedRootPath();
    const RootFolder* named = gNamedRoot.load();
    if (named == nullptr || named->path != path) {
        named = Opened(path);
        gNamedRoot.store(named);
    }
    return named;
}

const RootFolder* InUse() {
    const RootFolder* root = gRoot.load();
    return root != nullptr ? root : NamedRoot();
}

}  // namespace

std::string DefaultRoot() {
    std::string home = HomeRoot();
    return home.empty() ? FallbackRoot() : home;
}

bool CheckRoot(const std::string& dir, std::string* problem) {
    std::string ignored;
    std::string& message = problem != nullptr ? *problem : ignored;
    struct stat st;
    if (!dir.empty() && lstat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        // Nothing there, or nothing can be: only the folders above count.
        return CheckFoldersAbove(dir, &message);
    }
    RootFolder opened;
    OpenRootFolder(dir, false, &opened);
    if (opened.fd < 0) {
        message = opened.problem;
        return false;
    }
    close(opened.fd);
    return true;
}

bool CheckedRoot(std::string* root, std::string* problem) {
    std::string ignored;
    std::string& message = problem != nullptr ? *problem : ignored;
    if (gRoot.load() == nullptr) {
        SetRoot(NamedRootPath());  // the process's root from now on
    }
    const RootFolder* inUse = gRoot.load();
    *root = inUse->path;
    if (inUse->fd < 0) {
        message = inUse->problem;
        return false;
    }
    return true;
}

std::string Root() {
    if (const RootFolder* root = gRoot.load()) {
        return root->path;
    }
    return NamedRootPath();
}

void SetRoot(const std::string& dir) {
    std::string root = StripTrailingSlashes(dir);
    if (root.empty()) {
        gRoot.store(nullptr);
        return;
    }
    gRoot.store(Opened(root));
}

std::string Resolve(const std::string& appliancePath) {
    return Join(Root(), appliancePath);
}

bool InitRoot(const std::string& dir, std::string* error) {
    std::string ignored;
    std::string& message = error != nullptr ? *error : ignored;
    RootFolder opened;
    OpenRootFolder(dir, true, &opened);
    if (opened.fd < 0) {
        message = opened.problem;
        return false;
    }
    const int root = opened.fd;
    bool made = true;
    for (const char* sub : kApplianceDirs) {
        made = made && internal::MakeDirs(root, sub, &message);
    }
    for (const DefaultFile& file : kDefaultFiles) {
        made = made && internal::CreateFileIfMissing(root, file.path, file.text, &message);
    }
    close(root);
    return made;
}

bool IsAppliance(const std::string& dir) {
    if (dir.empty()) {
        return false;
    }
    const int root = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) {
        return false;
    }
    const bool any = internal::HoldsAppliance(root);
    close(root);
    return any;
}

namespace internal {

int RootDescriptor() {
    const RootFolder* root = InUse();
    if (root->fd < 0) {
        errno = EACCES;
    }
    return root->fd;
}

std::string ServiceFile(int service) {
    return std::string(kServicesDir) + "/" + std::to_string(service) + ".conf";
}

bool HoldsAppliance(int root) {
    for (const DefaultFile& file : kDefaultFiles) {
        const int fd = OpenBeneath(root, file.path, O_PATH | O_CLOEXEC);
        struct stat st;
        const bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (fd >= 0) {
            close(fd);
        }
        if (regular) {
            return true;
        }
    }
    return false;
}

bool IsCallerPath(const char* appliancePath) {
    if (appliancePath == nullptr || appliancePath[0] != '/') {
        return false;
    }
    return !Join("/", appliancePath).empty();  // empty: a ".." component
}

}  // namespace internal
}  // namespace orvasim
