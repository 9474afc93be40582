// State files beneath the root's descriptor: how they are opened (never
// through a link), read, replaced whole, created and locked.

#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/orvasim.h"
#include "platform/sim_internal.h"

extern "C" long orvasim_openat2(int dirfd, const char* path, const void* how, std::size_t size) {
    return syscall(SYS_openat2, dirfd, path, how, size);
}

extern "C" int orvasim_open_unnamed(int dir, mode_t mode) {
    return openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

namespace orvasim {
namespace {

using internal::Fd;

// The names of an appliance path, "." and empty ones left out; false when
// one is "..", which nothing beneath the root needs.
bool SplitNames(std::string_view path, std::vector<std::string_view>* names) {
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view name = path.substr(pos, end - pos);
        if (name == "..") {
            return false;
        }
        if (!name.empty() && name != ".") {
            names->push_back(name);
        }
        pos = end + 1;
    }
    return true;
}

// The path relative to the root: what openat2 takes beneath it.
std::string_view Relative(std::string_view appliancePath) {
    const std::size_t first = appliancePath.find_first_not_of('/');
    return first == std::string_view::npos ? std::string_view() : appliancePath.substr(first);
}

// One line in the log for a link met beneath the root, naming it: a
// developer who put it there sees why the call failed.
void LogLink(int root, std::string_view appliancePath) {
    std::vector<std::string_view> names;
    SplitNames(appliancePath, &names);
    std::string link;  // relative to the root
    for (const std::string_view name : names) {
        if (!link.empty()) {
            link += '/';
        }
        link.append(name);
        struct stat st;
        if (fstatat(root, link.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            break;
        }
    }
    // Where the root's folder is now, for the reader of the log only.
    char where[PATH_MAX] = "the root";
    const std::string self = "/proc/self/fd/" + std::to_string(root);
    const ssize_t n = readlink(self.c_str(), where, sizeof where - 1);
    if (n > 0) {
        where[n] = '\0';
    }
    syslog(LOG_WARNING,
           "%s/%s is a symbolic link in the simulated appliance; links beneath its root "
           "are not followed, so the call on %.*s fails",
           where, link.c_str(), static_cast<int>(appliancePath.size()), appliancePath.data());
}

// Where the kernel has no openat2: one name at a time, each folder opened
// from the one before without following a link, the last as asked.
int WalkBeneath(int root, const std::vector<std::string_view>& names, int flags, mode_t mode) {
    if (names.empty()) {
        errno = ENOENT;
        return -1;
    }
    int at = root;
    Fd folder(-1);
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const std::string name(names[i]);
        Fd next(openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (next.get() < 0 || fstat(next.get(), &st) != 0) {
            return -1;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            return -1;
        }
        folder.reset(next.release());
        at = folder.get();
    }
    // O_NOFOLLOW refuses a link in the file's place with ELOOP, but opens it
    // under O_PATH, and calls it no folder under O_DIRECTORY.
    const std::string last(names.back());
    Fd fd(openat(at, last.c_str(), flags | O_NOFOLLOW, mode));
    struct stat st;
    if (fd.get() >= 0 && (flags & O_PATH) != 0 && fstat(fd.get(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (fd.get() < 0 && errno == ENOTDIR &&
        fstatat(at, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    }
    return fd.release();
}

}  // namespace

namespace internal {

bool RelativeName(std::string_view appliancePath, RelativePath* out) {
    const std::string_view relative = Relative(appliancePath);
    if (relative.size() >= sizeof out->name) {
        errno = ENAMETOOLONG;
        return false;
    }
    for (std::size_t at = 0; (at = relative.find("..", at)) != std::string_view::npos; at += 2) {
        const bool starts = at == 0 || relative[at - 1] == '/';
        const bool ends = at + 2 == relative.size() || relative[at + 2] == '/';
        if (starts && ends) {
            errno = EXDEV;  // out of the root
            return false;
        }
    }
    relative.copy(out->name, relative.size());
    out->name[relative.size()] = '\0';
    return true;
}

int OpenBeneath(int root, std::string_view appliancePath, int flags, mode_t mode) {
    RelativePath relative;
    if (root < 0) {
        errno = EACCES;
        return -1;
    }
    if (!RelativeName(appliancePath, &relative)) {
        return -1;
    }
    open_how how{};
    // A link in the file's place fails as one on the way does (ELOOP), also
    // for O_PATH, which O_NOFOLLOW would let open the link itself.
    how.flags = static_cast<unsigned long long>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(orvasim_openat2(root, relative.name, &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) {
        std::vector<std::string_view> names;
        SplitNames(appliancePath, &names);
        fd = WalkBeneath(root, names, flags, mode);
    }
    if (fd < 0 && errno == ELOOP) {
        LogLink(root, appliancePath);
        errno = ELOOP;
    }
    return fd;
}

int OpenFolderOf(int root, std::string_view appliancePath, std::string* name) {
    std::vector<std::string_view> names;
    if (!SplitNames(appliancePath, &names) || names.empty()) {
        errno = names.empty() ? EISDIR : EXDEV;
        return -1;
    }
    name->assign(names.back());
    std::string folder;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        folder += '/';
        folder.append(names[i]);
    }
    if (folder.empty()) {
        if (root < 0) {
            errno = EACCES;
            return -1;
        }
        return fcntl(root, F_DUPFD_CLOEXEC, 0);
    }
    return OpenBeneath(root, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Whole-file read from offset 0, into *text (its storage reused), of a file
// that `fstat` found `expected` bytes long: one pread of one byte more
// tells that the end was reached. A file that grew past the bound meanwhile
// is refused as a longer one would have been.
bool ReadAt(int fd, std::size_t expected, std::string* text) {
    std::size_t capacity = std::min(expected, kMaxStateFileSize) + 1;
    std::size_t got = 0;
    text->resize(capacity);
    for (;;) {
        const ssize_t n = pread(fd, &(*text)[got], capacity - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
        if (got < capacity) {
            break;  // a regular file reads short only at its end
        }
        if (got > kMaxStateFileSize) {
            errno = EFBIG;
            return false;
        }
        capacity = std::min(2 * capacity, kMaxStateFileSize + 1);
        text->resize(capacity);
    }
    text->resize(got);
    return true;
}

// Refuses what a state file must not be, by what `st` says of it: false with
// errno set as ReadFile documents.
bool IsStateFile(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (st.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxStateFileSize) {
        errno = EFBIG;
        return false;
    }
    return true;
}

int OpenStateFile(int root, std::string_view path, struct stat* st) {
    // Without waiting on a FIFO's writer; what was opened is checked before
    // a byte of it is read.
    Fd fd(OpenBeneath(root, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0 || fstat(fd.get(), st) != 0 || !IsStateFile(*st)) {
        return -1;
    }
    return fd.release();
}

}  // namespace internal

namespace {

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// An unnamed file in the folder `dir` holding `text`: until it is linked in,
// a process killed at any point leaves nothing behind. -1 when the file
// system has no unnamed files (errno EOPNOTSUPP or EISDIR) or on failure.
int WriteUnnamed(int dir, const std::string& text) {
    Fd fd(orvasim_open_unnamed(dir, internal::kFileMode));
    if (fd.get() < 0 || !WriteAll(fd.get(), text)) {
        return -1;
    }
    return fd.release();
}

// Gives an unnamed file the name `target` in `dir` (which must not exist).
// Linking by the descriptor itself needs a privilege; its /proc name does
// not (the one magic link followed: our own descriptor's).
bool LinkUnnamed(int fd, int dir, const std::string& target) {
    if (linkat(fd, "", dir, target.c_str(), AT_EMPTY_PATH) == 0) {
        return true;
    }
    if (errno != ENOENT && errno != EPERM) {
        return false;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, self.c_str(), dir, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool UnnamedUnsupported(int error) {
    return error == EOPNOTSUPP || error == EISDIR;
}

// A named file in `dir` holding `text`, created new (never through a link
// or over a file of somebody else's).
bool WriteNamed(int dir, const std::string& name, const std::string& text) {
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          internal::kFileMode);
    if (fd < 0) {
        return false;
    }
    bool ok = WriteAll(fd, text);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        const int why = errno;
        unlinkat(dir, name.c_str(), 0);
        errno = why;
    }
    return ok;
}

// A name in `dir` nobody uses, for a file written where unnamed ones cannot
// be: `base` and a random suffix, created new.
bool WriteUniquelyNamed(int dir, const std::string& base, const std::string& text,
                        std::string* name) {
    constexpr int kTries = 16;
    std::random_device random;
    for (int i = 0; i < kTries; ++i) {
        *name = base + ".tmp." + std::to_string(random());
        if (WriteNamed(dir, *name, text)) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

std::string Why(std::string_view path, const char* doing) {
    std::string message = std::string("cannot ") + doing + " " + std::string(path) + ": ";
    message += errno == ELOOP ? "a symbolic link is on the way or in its place, and links beneath "
                                "the root are not followed"
                              : std::strerror(errno);
    return message;
}

}  // namespace

namespace internal {

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    ForEachLine(text, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    return lines;
}

std::string Trim(const std::string& text, const char* blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// ---- files ----------------------------------------------------------------------------

bool WriteFileAtomic(const StateLock& lock, std::string_view path, const std::string& text) {
    if (!lock.held()) {
        return false;
    }
    std::string name;
    const Fd dir(OpenFolderOf(lock.root(), path, &name));
    if (dir.get() < 0) {
        return false;
    }
    // One temporary name per file is enough under the state lock, and makes
    // any file a killed writer left behind the next writer's to remove.
    const std::string tmp = name + ".tmp";
    if (unlinkat(dir.get(), tmp.c_str(), 0) != 0 && errno != ENOENT) {
        return false;
    }
    const Fd unnamed(WriteUnnamed(dir.get(), text));
    // Nothing between the link and the rename: a kill there is the only one
    // that leaves the temporary name behind.
    bool linked = unnamed.get() >= 0 && LinkUnnamed(unnamed.get(), dir.get(), tmp);
    if (!linked && (unnamed.get() >= 0 || UnnamedUnsupported(errno))) {
        // No unnamed files here, or no way to link one (no /proc): the
        // temporary name is written directly.
        linked = WriteNamed(dir.get(), tmp, text);
    }
    const bool replaced = linked && renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) == 0;
    if (linked && !replaced) {
        unlinkat(dir.get(), tmp.c_str(), 0);
    }
    return replaced;
}

bool CreateFileIfMissing(int root, std::string_view path, const std::string& text,
                         std::string* error) {
    std::string name;
    const Fd dir(OpenFolderOf(root, path, &name));
    if (dir.get() < 0) {
        *error = Why(path, "create");
        return false;
    }
    struct stat st;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            LogLink(root, path);
            *error = Why(path, "keep");
            return false;
        }
        return true;
    }
    // link() refuses to replace, so a file created meanwhile by another
    // process is kept, not overwritten.
    const Fd unnamed(WriteUnnamed(dir.get(), text));
    if (unnamed.get() >= 0) {
        if (LinkUnnamed(unnamed.get(), dir.get(), name) || errno == EEXIST) {
            return true;
        }
    } else if (!UnnamedUnsupported(errno)) {
        *error = Why(path, "write");
        return false;
    }
    // No unnamed files here, or no way to link one: a unique name, linked in
    // and removed.
    std::string tmp;
    if (!WriteUniquelyNamed(dir.get(), name, text, &tmp)) {
        *error = Why(path, "write");
        return false;
    }
    const int rc = linkat(dir.get(), tmp.c_str(), dir.get(), name.c_str(), 0);
    const int saved = errno;
    unlinkat(dir.get(), tmp.c_str(), 0);
    if (rc != 0 && saved != EEXIST) {
        errno = saved;
        *error = Why(path, "create");
        return false;
    }
    return true;
}

bool MakeDirs(int root, std::string_view dir, std::string* error) {
    std::vector<std::string_view> names;
    if (root < 0 || !SplitNames(dir, &names)) {
        errno = root < 0 ? EACCES : EXDEV;
        *error = Why(dir, "create folder");
        return false;
    }
    std::string prefix;
    for (const std::string_view name : names) {
        std::string parentName;
        prefix += '/';
        prefix.append(name);
        const Fd parent(OpenFolderOf(root, prefix, &parentName));
        if (parent.get() < 0 ||
            (mkdirat(parent.get(), parentName.c_str(), kDirMode) != 0 && errno != EEXIST)) {
            *error = Why(prefix, "create folder");
            return false;
        }
        const Fd made(OpenBeneath(root, prefix, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (made.get() < 0) {
            *error = errno == ENOTDIR ? prefix + " exists and is not a folder"
                                      : Why(prefix, "open folder");
            return false;
        }
    }
    return true;
}

int OpenLockFile(int root, std::string_view path) {
    Fd fd(OpenBeneath(root, path, O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, kFileMode));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !IsStateFile(st)) {
        return -1;
    }
    // Anyone who can open a lock file can hold it (a read-only open does):
    // one that an earlier version left readable is made the user's alone.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        fchmod(fd.get(), kFileMode);
    }
    return fd.release();
}

namespace {

// Where the threads of this process wait for a lock another of them holds:
// a wait on a condition, woken by the release, not a retry. One gate per
// lock name, whatever the root: a change of root while a lock is held only
// makes a thread wait for the other root's holder. Made once, never freed;
// a forked child starts with every gate open, as its parent's holders are
// not its threads (their flocks still keep it out, as any other process).
class LockGates {
public:
    static LockGates& Process() {
        static LockGates* const gates = Make();
        return *gates;
    }

    bool Enter(LockName name, std::chrono::steady_clock::time_point deadline) {
        Gate& gate = gates_[static_cast<int>(name)];
        std::unique_lock<std::mutex> lock(gate.mutex);
        if (!gate.opened.wait_until(lock, deadline, [&] { return !gate.held; })) {
            return false;
        }
        gate.held = true;
        return true;
    }

    void Leave(LockName name) {
        Gate& gate = gates_[static_cast<int>(name)];
        {
            const std::lock_guard<std::mutex> lock(gate.mutex);
            gate.held = false;
        }
        gate.opened.notify_one();
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool held = false;
    };
    static constexpr int kNames = 2;

    static LockGates* Make() {
        LockGates* gates = new LockGates;
        // The child has one thread: nothing else is using the gates, and
        // whatever the parent's threads held of them is gone with them.
        pthread_atfork(nullptr, nullptr, [] { new (&Process()) LockGates; });
        return gates;
    }

    Gate gates_[kNames];
};

}  // namespace

bool LockWithin(LockName name, int fd, std::chrono::milliseconds wait) {
    // Another process's holder is not woken for: it is asked again at this
    // pace until the deadline.
    constexpr auto kRetry = std::chrono::milliseconds(5);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    LockGates& gates = LockGates::Process();
    if (!gates.Enter(name, deadline)) {
        return false;
    }
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        const int why = errno;
        const auto now = std::chrono::steady_clock::now();
        if (why != EWOULDBLOCK || now >= deadline) {
            gates.Leave(name);
            errno = why;
            return false;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kRetry, deadline - now));
    }
}

void Unlock(LockName name, int fd) {
    close(fd);  // closing the only descriptor releases the flock
    LockGates::Process().Leave(name);
}

StateLock::StateLock() : root_(RootDescriptor()) {
    fd_ = OpenLockFile(root_, kStateLockFile);
    if (fd_ >= 0 && !LockWithin(LockName::kState, fd_, kStateLockWait)) {
        close(fd_);
        fd_ = -1;
    }
}

StateLock::~StateLock() {
    if (fd_ >= 0) {
        Unlock(LockName::kState, fd_);
    }
}

}  // namespace internal
}  // namespace orvasim
