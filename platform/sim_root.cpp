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
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

constexpr const char kRootWhat[] = "the simulated appliance's root";
constexpr const char kFolderWhat[] = "the appliance's folder";
// As the kernel bounds the links of one lookup.
constexpr int kMaxLinks = 40;

// A folder on the way to the root, or a link in one: whoever can change it
// can put a folder of their own in the root's place. Its owner must be root
// or this user, and nobody else may write to a folder unless it is sticky
// (as /tmp), where nobody can move or remove what is not theirs.
bool TrustedOnTheWay(const struct stat& st) {
    const bool trustedOwner = st.st_uid == 0 || st.st_uid == geteuid();
    const bool othersWrite = S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
                             (st.st_mode & S_ISVTX) == 0;
    return trustedOwner && !othersWrite;
}

std::string Child(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The names of a path, empty and "." ones left out, after those already in
// `names`: the target of a link is walked in place of the link.
void PrependNames(const std::string& path, std::deque<std::string>* names) {
    std::deque<std::string> front;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string name = path.substr(pos, end - pos);
        if (!name.empty() && name != ".") {
            front.push_back(std::move(name));
        }
        pos = end + 1;
    }
    names->insert(names->begin(), front.begin(), front.end());
}

// The folders walked from '/' so far, each open and checked: the last is
// where the next name is opened, the ones before it are where ".." goes.
class Way {
public:
    Way() = default;
    Way(const Way&) = delete;
    Way& operator=(const Way&) = delete;
    ~Way() {
        while (!folders_.empty()) {
            Up();
        }
    }
    bool empty() const { return folders_.empty(); }
    int at() const { return folders_.back().fd; }
    const std::string& path() const { return folders_.back().path; }
    void Push(int fd, std::string path) { folders_.push_back(Folder{fd, std::move(path)}); }
    void Up() {
        close(folders_.back().fd);
        folders_.pop_back();
    }
    // Back to '/', for a link whose target is absolute.
    void ToTop() {
        while (folders_.size() > 1) {
            Up();
        }
    }
    int Release() {
        const int fd = folders_.back().fd;
        folders_.pop_back();
        return fd;
    }

private:
    struct Folder {
        int fd;
        std::string path;
    };
    std::vector<Folder> folders_;
};

std::string ChangedByOthers(const std::string& dir, const std::string& folder,
                            const struct stat& st) {
    return std::string(kRootWhat) + " " + dir + " lies in " + folder +
           ", which others can change (owner " + std::to_string(st.st_uid) + ", mode " +
           ModeText(st.st_mode) +
           "): choose a root in a folder that only you or root can change, with --root DIR or "
           "ORVA_SIM_ROOT";
}

std::string NotAFolder(const std::string& dir) {
    return std::string(kRootWhat) + " " + dir +
           " is not a folder (a symbolic link or a file): remove it, or " + kOtherRoot;
}

// What the walk to a root came to.
enum class Walked { kOpened, kMissing, kRefused };

// Opens the name `name` in the folder the way is at, not following a link,
// made (when `make`) when missing. -1 with errno.
int OpenOnTheWay(const Way& way, const std::string& name, bool make) {
    int fd = openat(way.at(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make) {
        // Made in the folder that was checked, and what is there afterwards
        // (ours, or whatever somebody else made first) is checked as any.
        if (mkdirat(way.at(), name.c_str(), kDirMode) != 0 && errno != EEXIST) {
            return -1;
        }
        fd = openat(way.at(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

// The way to the root `dir`, walked from '/' one name at a time, never
// resolved in one go: each folder on the way is opened from the one before
// without following a link and checked (TrustedOnTheWay) before the next
// name is looked at; a link on the way is followed only when it is root's
// or this user's, in a folder that passed, and its target is walked the
// same way. The root itself must be a folder, not a link. Missing folders
// are made when `make`. *fd: the root opened (kOpened); *problem: why not
// (kRefused), naming the folder and its owner. kMissing: nothing there
// (or nothing can be), with every folder above that exists passing.
Walked WalkToRoot(const std::string& dir, bool make, int* fd, std::string* problem) {
    std::string path = dir;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            *problem = std::string("cannot tell the current folder: ") + std::strerror(errno);
            return Walked::kRefused;
        }
        path = std::string(cwd) + "/" + path;
    }
    const auto cannot = [&](const char* doing, const std::string& what) {
        *problem = std::string("cannot ") + doing + " " + what + ": " + std::strerror(errno);
        return Walked::kRefused;
    };
    Way way;
    struct stat st;
    const int top = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) {
        return cannot("open", "/");
    }
    way.Push(top, "/");
    if (fstat(top, &st) != 0) {
        return cannot("look at", "/");
    }
    if (!TrustedOnTheWay(st)) {
        *problem = ChangedByOthers(dir, "/", st);
        return Walked::kRefused;
    }
    std::deque<std::string> names;
    PrependNames(path, &names);
    int links = 0;
    bool atRoot = names.empty();
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name == "..") {
            if (way.path() != "/") {
                way.Up();
            }
            atRoot = names.empty();
            continue;
        }
        const bool last = names.empty();
        const std::string here = Child(way.path(), name);
        const int next = OpenOnTheWay(way, name, make);
        if (next < 0) {
            if (!make && (errno == ENOENT || errno == ENOTDIR)) {
                return Walked::kMissing;
            }
            return cannot(make ? "create" : "open", std::string(kRootWhat) + " " + dir);
        }
        if (fstat(next, &st) != 0) {
            close(next);
            return cannot("look at", here);
        }
        if (S_ISLNK(st.st_mode)) {
            if (last) {
                close(next);
                *problem = NotAFolder(dir);
                return Walked::kRefused;
            }
            if (!TrustedOnTheWay(st)) {
                close(next);
                *problem = std::string(kRootWhat) + " " + dir + " is reached through the link " +
                           here + ", which belongs to user " + std::to_string(st.st_uid) +
                           ": choose a root on a way that only you or root can change, with "
                           "--root DIR or ORVA_SIM_ROOT";
                return Walked::kRefused;
            }
            char target[PATH_MAX];
            const ssize_t n = readlinkat(next, "", target, sizeof target - 1);
            close(next);
            if (n < 0) {
                return cannot("read the link", here);
            }
            if (++links > kMaxLinks) {
                *problem = std::string(kRootWhat) + " " + dir + " is reached through more than " +
                           std::to_string(kMaxLinks) + " symbolic links (a loop?): " + kOtherRoot;
                return Walked::kRefused;
            }
            target[n] = '\0';
            if (target[0] == '/') {
                way.ToTop();
            }
            PrependNames(target, &names);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            close(next);
            if (last) {
                *problem = NotAFolder(dir);
                return Walked::kRefused;
            }
            if (!make) {
                return Walked::kMissing;
            }
            errno = ENOTDIR;
            return cannot("create", std::string(kRootWhat) + " " + dir);
        }
        // The root itself is checked as the user's own below.
        if (!last && !TrustedOnTheWay(st)) {
            close(next);
            *problem = ChangedByOthers(dir, here, st);
            return Walked::kRefused;
        }
        way.Push(next, here);
        atRoot = last;
    }
    if (!atRoot) {
        return Walked::kMissing;
    }
    // Reached as a folder; opened for reading beneath it (the O_PATH
    // descriptor of the walk reads no folder).
    *fd = openat(way.at(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*fd < 0) {
        return cannot("open", std::string(kRootWhat) + " " + dir);
    }
    return Walked::kOpened;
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

// Opens `dir` as a root: walked to (its missing folders made when `make`),
// and checked on the descriptor. out->fd is -1 with out->problem when
// refused; *missing, when given, tells a root that is not there from one
// refused.
void OpenRootFolder(const std::string& dir, bool make, RootFolder* out, bool* missing = nullptr) {
    out->path = dir;
    out->fd = -1;
    if (dir.empty()) {
        out->problem = "no root folder given";
        return;
    }
    int fd = -1;
    const Walked walked = WalkToRoot(dir, make, &fd, &out->problem);
    if (missing != nullptr) {
        *missing = walked == Walked::kMissing;
    }
    if (walked == Walked::kMissing) {
        errno = ENOENT;
        out->problem =
            std::string("cannot open ") + kRootWhat + " " + dir + ": " + std::strerror(errno);
    }
    if (walked != Walked::kOpened) {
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
    RootFolder opened;
    bool missing = false;
    OpenRootFolder(dir, false, &opened, &missing);
    if (missing) {
        // Nothing there, or nothing can be: only the folders above count,
        // and they passed.
        message.clear();
        return true;
    }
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
    int root = -1;
    std::string ignored;
    if (WalkToRoot(dir, false, &root, &ignored) != Walked::kOpened) {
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
