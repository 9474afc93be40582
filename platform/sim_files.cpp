// State files: how they are read (through a per-thread cache of descriptors),
// replaced whole, created and locked.

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/orvasim.h"
#include "platform/sim_internal.h"

namespace orvasim {
namespace {

// Whole-file read from offset 0, into *text (its storage reused); the
// descriptor's offset is not used, so a kept descriptor needs no rewinding.
// `expected` is the size the file had when last looked at: one pread of one
// byte more tells that the end was reached. A file that grew past the bound
// meanwhile is refused as a longer one would have been.
bool ReadAt(int fd, std::size_t expected, std::string* text) {
    std::size_t capacity = std::min(expected, internal::kMaxStateFileSize) + 1;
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
        if (got > internal::kMaxStateFileSize) {
            errno = EFBIG;
            return false;
        }
        capacity = std::min(2 * capacity, internal::kMaxStateFileSize + 1);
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
    if (static_cast<std::size_t>(st.st_size) > internal::kMaxStateFileSize) {
        errno = EFBIG;
        return false;
    }
    return true;
}

// Opens a state file for reading and checks what was opened: never through
// a link, without waiting on a FIFO's writer, and only a regular file of
// ours. -1 with errno on refusal.
int OpenStateFile(const std::string& path, struct stat* st) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    if (fstat(fd, st) != 0 || !IsStateFile(*st)) {
        const int why = errno;
        close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

bool ReadOpened(const std::string& path, std::string* text) {
    struct stat st;
    const int fd = OpenStateFile(path, &st);
    if (fd < 0) {
        return false;
    }
    const bool ok = ReadAt(fd, static_cast<std::size_t>(st.st_size), text);
    const int why = errno;
    close(fd);
    errno = why;
    return ok;
}

// The same file with the same owner, mode and status-change time: nothing
// that decides whether it may be opened has changed, and its inode is the
// one the path names now. Content is never kept, only the descriptor: a read
// through it sees the file as it is at that moment, edited in place or not.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
           a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Tells a reader whether anything on the paths of the state files it keeps
// open can have changed, without walking those paths again: one inotify
// queue for the process, watching every folder from "/" down to each file
// read and each file itself. The kernel queues an event before the call
// that made the change returns, so a reader that finds the queue empty
// after that return knows the change is not there; a reader that finds it
// not empty bumps the generation and then drains, so a reader that comes
// after the drain and finds the queue empty still sees the bump.
class ChangeWatch {
public:
    // The process's watch, made on first use; null where there is none
    // (no inotify, or in a child that forked from a process that had one:
    // the queue is shared with the parent, whose events it must not take).
    static ChangeWatch* Process() {
        static ChangeWatch* const watch = Make();
        return watch != nullptr && !forked_.load(std::memory_order_relaxed) ? watch : nullptr;
    }

    int fd() const { return fd_; }

    // The calling thread's mount namespace; 0 when it cannot be told.
    static ino_t MountNamespace() {
        struct stat ns;
        return stat("/proc/thread-self/ns/mnt", &ns) == 0 ? ns.st_ino : 0;
    }

    // Whether a thread in mount namespace `ns` may rely on the watch: the
    // folders it watches are those that paths lead to in the namespace it
    // was made in.
    bool Serves(ino_t ns) const { return ns != 0 && ns == home_; }

    // After a mount: a path may lead to another folder than the one
    // watched, so every folder is watched anew by the next read.
    void ForgetFolders() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ClearFolders();
    }

    std::uint64_t Generation() const { return generation_.load(); }

    // Takes every queued event, after counting a change.
    void Drain() {
        const std::lock_guard<std::mutex> lock(mutex_);
        generation_.fetch_add(1);
        alignas(inotify_event) char buffer[kEventBuffer];
        for (;;) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;  // EAGAIN: all taken
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                Take(*event);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    // Watches the folders from "/" down to `path`'s and the file itself.
    // False when a change to one of them might go unseen: a relative or
    // unusual path, a link or a non-local file system on the way, or no
    // watch to be had. Called before the path is looked at, so a change
    // made after the look is queued.
    bool Watch(const std::string& path) {
        if (!IsPlainAbsolute(path)) {
            return false;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t last = path.find_last_of('/');
        for (std::size_t slash = 0; slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
            // A folder's attributes are told to the folder above it: those
            // of the folders below this one are asked for here, while the
            // file's own folder is spared them, since asking for its
            // children's attributes would make every read of the file go
            // through the watch.
            const bool holdsFolder = slash != last || slash == 0;
            const auto known = folders_.find(folder);
            if (known != folders_.end() && (known->second.holdsFolder || !holdsFolder)) {
                continue;
            }
            if (known == folders_.end()) {
                struct statfs where;
                if (statfs(folder.c_str(), &where) != 0 || !IsLocal(where)) {
                    return false;
                }
            }
            const int wd = inotify_add_watch(
                fd_, folder.c_str(), kFolderEvents | (holdsFolder ? IN_ATTRIB : 0) | IN_MASK_ADD);
            if (wd < 0) {
                return false;
            }
            if (known != folders_.end() && known->second.wd == wd) {
                known->second.holdsFolder = true;
                continue;
            }
            ForgetFolder(wd);  // the same folder under an older name
            folders_.erase(folder);
            folders_.emplace(folder, Folder{wd, holdsFolder});
            names_.emplace(wd, folder);
        }
        // The file's attributes, changed through any of its names.
        return inotify_add_watch(fd_, path.c_str(), IN_ATTRIB | IN_DONT_FOLLOW) >= 0;
    }

private:
    static constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                                   IN_ONLYDIR | IN_DONT_FOLLOW;
    struct Folder {
        int wd;
        bool holdsFolder;  // its watch asks for its children's attributes
    };
    static constexpr std::uint32_t kNameEvents =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    static constexpr std::size_t kEventBuffer = 4096;

    ChangeWatch(int fd, ino_t home) : fd_(fd), home_(home) {}

    static ChangeWatch* Make() {
        const ino_t home = MountNamespace();
        const int fd = home != 0 ? inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
        if (fd < 0) {
            return nullptr;
        }
        pthread_atfork(nullptr, nullptr, [] { forked_.store(true); });
        // Lives as long as the process: readers may be at work in any
        // thread until the very end.
        return new ChangeWatch(fd, home);
    }

    // No "." or ".." and no empty name: each folder on the way is named once,
    // as the path walk takes it.
    static bool IsPlainAbsolute(const std::string& path) {
        if (path.size() < 2 || path[0] != '/' || path.back() == '/') {
            return false;
        }
        std::size_t begin = 1;
        for (;;) {
            const std::size_t end = path.find('/', begin);
            const std::string_view name(path.data() + begin,
                                        (end == std::string::npos ? path.size() : end) - begin);
            if (name.empty() || name == "." || name == "..") {
                return false;
            }
            if (end == std::string::npos) {
                return true;
            }
            begin = end + 1;
        }
    }

    // File systems whose every change passes through this kernel; a shared
    // or user-space one may change without an event.
    static bool IsLocal(const struct statfs& where) {
        constexpr unsigned long kLocal[] = {
            0xEF53,      // ext2, ext3, ext4
            0x01021994,  // tmpfs
            0x858458F6,  // ramfs
            0x9123683E,  // btrfs
            0x58465342,  // xfs
            0xF2F52010,  // f2fs
            0x2FC12FC1,  // zfs
            0x794C7630,  // overlay
        };
        const auto type = static_cast<unsigned long>(where.f_type);
        return std::find(std::begin(kLocal), std::end(kLocal), type) != std::end(kLocal);
    }

    // What an event says of the watches themselves: a folder that went, or
    // a name that may now stand for another folder than the one watched.
    void Take(const inotify_event& event) {
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            ClearFolders();  // which names changed is lost
            return;
        }
        if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
            ForgetFolder(event.wd);
        }
        const auto parent = names_.find(event.wd);
        if ((event.mask & kNameEvents) == 0 || event.len == 0 || parent == names_.end()) {
            return;
        }
        std::string child = parent->second == "/" ? std::string() : parent->second;
        child += '/';
        child += event.name;  // padded with zeros to its length
        // The folders below it were reached through that name too.
        for (auto folder = folders_.begin(); folder != folders_.end();) {
            const std::string& name = folder->first;
            const bool under = name.compare(0, child.size(), child) == 0 &&
                               (name.size() == child.size() || name[child.size()] == '/');
            folder = under ? folders_.erase(folder) : std::next(folder);
        }
    }

    void ClearFolders() {
        folders_.clear();
        names_.clear();
    }

    void ForgetFolder(int wd) {
        const auto name = names_.find(wd);
        if (name == names_.end()) {
            return;
        }
        const auto folder = folders_.find(name->second);
        if (folder != folders_.end() && folder->second.wd == wd) {
            folders_.erase(folder);
        }
        names_.erase(name);
    }

    const int fd_;
    const ino_t home_;
    std::atomic<std::uint64_t> generation_{1};
    std::mutex mutex_;  // the maps, and one drain at a time
    std::unordered_map<std::string, Folder> folders_;
    std::unordered_map<int, std::string> names_;
    static inline std::atomic<bool> forked_{false};
};

// Descriptors of the state files this thread read last. Opening and closing
// a file costs about twice a stat of its path on every call of a stand-in;
// the path is looked at again (a stat) unless the process's watch shows that
// nothing on it can have changed since, so a change by any process, by
// rename or in place, is seen by the next read.
class OpenFileCache {
public:
    OpenFileCache() = default;
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;
    ~OpenFileCache() {
        for (Entry& entry : entries_) {
            Drop(entry);
        }
        CloseReady();
    }

    // The watch's generation now, or 0 when this read cannot rely on it.
    // A mount anywhere (this thread's own view of them) is not an inotify
    // event; it makes every kept entry look again.
    std::uint64_t Generation(ChangeWatch* watch) {
        if (watch == nullptr || !OpenReady(*watch)) {
            return 0;
        }
        epoll_event ready[kWatched];
        const int n = epoll_wait(ready_, ready, kWatched, 0);
        if (n < 0) {
            return 0;
        }
        bool queued = false;
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.u32 == kMounts) {
                for (Entry& entry : entries_) {
                    entry.generation = 0;
                }
                watch->ForgetFolders();
            } else if ((ready[i].events & ~EPOLLIN) != 0) {
                return 0;
            } else {
                queued = true;
            }
        }
        if (queued) {
            watch->Drain();
        }
        return watch->Generation();
    }

    // The kept descriptor of `path` when nothing on its path has changed
    // since it was looked at, during `generation`.
    int FindUnchanged(const std::string& path, std::uint64_t generation, std::size_t** size) {
        for (Entry& entry : entries_) {
            if (entry.fd >= 0 && entry.generation == generation && entry.path == path) {
                *size = &entry.size;
                return entry.fd;
            }
        }
        return -1;
    }

    // The kept descriptor of `path` when it is still the file `now` describes.
    int Find(const std::string& path, const struct stat& now, std::uint64_t generation) {
        for (Entry& entry : entries_) {
            if (entry.fd >= 0 && entry.path == path) {
                if (SameFile(entry.st, now)) {
                    entry.generation = generation;
                    entry.size = static_cast<std::size_t>(now.st_size);
                    return entry.fd;
                }
                Drop(entry);
            }
        }
        return -1;
    }

    // `generation` 0: looked at again on every read.
    void Keep(const std::string& path, int fd, const struct stat& st, std::uint64_t generation) {
        Entry& entry = entries_[next_];
        next_ = (next_ + 1) % kEntries;
        Drop(entry);
        entry.path = path;
        entry.fd = fd;
        entry.st = st;
        entry.size = static_cast<std::size_t>(st.st_size);
        entry.generation = generation;
    }

    void Forget(const std::string& path) {
        for (Entry& entry : entries_) {
            if (entry.fd >= 0 && entry.path == path) {
                Drop(entry);
            }
        }
    }

    // Where this thread's reads put their text, kept between them.
    std::string& Buffer() { return buffer_; }

private:
    // A stand-in call reads at most a few files.
    static constexpr std::size_t kEntries = 4;
    struct Entry {
        std::string path;
        int fd = -1;
        struct stat st {};
        std::size_t size = 0;  // as last read, to size the next read
        std::uint64_t generation = 0;
    };
    static void Drop(Entry& entry) {
        if (entry.fd >= 0) {
            close(entry.fd);
            entry.fd = -1;
            entry.generation = 0;
        }
    }
    // What the thread waits on for news, without waiting: the watch's queue,
    // and this thread's view of the mounts (it may be a namespace of its
    // own). An epoll set tells both at once for less than a poll of the two.
    bool OpenReady(const ChangeWatch& watch) {
        if (ready_ < 0 && !noReady_) {
            if (!watch.Serves(ChangeWatch::MountNamespace())) {
                noReady_ = true;
                return false;
            }
            mounts_ = open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC);
            ready_ = epoll_create1(EPOLL_CLOEXEC);
            epoll_event queue{};
            queue.events = EPOLLIN;
            queue.data.u32 = kQueue;
            epoll_event mounts{};
            mounts.events = EPOLLPRI;
            mounts.data.u32 = kMounts;
            if (mounts_ < 0 || ready_ < 0 ||
                epoll_ctl(ready_, EPOLL_CTL_ADD, watch.fd(), &queue) != 0 ||
                epoll_ctl(ready_, EPOLL_CTL_ADD, mounts_, &mounts) != 0) {
                CloseReady();
                noReady_ = true;
            }
        }
        return ready_ >= 0;
    }
    void CloseReady() {
        for (int* fd : {&ready_, &mounts_}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }
    static constexpr std::uint32_t kQueue = 0;
    static constexpr std::uint32_t kMounts = 1;
    static constexpr int kWatched = 2;
    Entry entries_[kEntries];
    std::size_t next_ = 0;
    std::string buffer_;
    int ready_ = -1;
    int mounts_ = -1;
    bool noReady_ = false;
};

// The thread's cache lives from its first read to the thread's end. The
// pointer and the flag are trivially destructible, so a stand-in called
// while the thread ends (from a destructor or an exit handler) still finds
// them valid and reads without a cache once the cache is gone.
thread_local OpenFileCache* tFiles = nullptr;
thread_local bool tFilesGone = false;

struct OpenFileCacheOwner {
    OpenFileCache cache;
    OpenFileCacheOwner() { tFiles = &cache; }
    ~OpenFileCacheOwner() {
        tFiles = nullptr;
        tFilesGone = true;
    }
};

OpenFileCache* ThisThreadsFiles() {
    if (tFiles == nullptr && !tFilesGone) {
        thread_local OpenFileCacheOwner owner;
    }
    return tFiles;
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

bool ReadFile(const std::string& path, std::string* text) {
    OpenFileCache* cache = ThisThreadsFiles();
    if (cache == nullptr) {
        return ReadOpened(path, text);
    }
    ChangeWatch* watch = ChangeWatch::Process();
    // Taken before the path is watched and looked at: whatever changes
    // after this either shows in that look or moves the generation on.
    std::uint64_t generation = cache->Generation(watch);
    if (generation != 0) {
        std::size_t* size = nullptr;
        if (const int fd = cache->FindUnchanged(path, generation, &size); fd >= 0) {
            const bool ok = ReadAt(fd, *size, text);
            if (ok) {
                *size = text->size();
            }
            return ok;
        }
        if (!watch->Watch(path)) {
            generation = 0;
        }
    }
    // The path itself, not what a link in its place points to: a link is
    // refused here and by O_NOFOLLOW below, and a FIFO or device is never
    // opened at all.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        const int why = errno;  // the caller tells a missing file by it
        cache->Forget(path);
        errno = why;
        return false;
    }
    if (const int fd = cache->Find(path, st, generation); fd >= 0) {
        // The path names the inode that was opened and checked by fstat, with
        // the same type, owner and mode: only the size needs a new look.
        if (static_cast<std::size_t>(st.st_size) > kMaxStateFileSize) {
            errno = EFBIG;
            return false;
        }
        return ReadAt(fd, static_cast<std::size_t>(st.st_size), text);
    }
    if (!IsStateFile(st)) {
        return false;
    }
    struct stat opened;
    const int fd = OpenStateFile(path, &opened);
    if (fd < 0) {
        return false;
    }
    if (!SameFile(opened, st)) {
        // Replaced between the two looks: read what was opened (it passed
        // the same checks), keep nothing.
        const bool ok = ReadAt(fd, static_cast<std::size_t>(opened.st_size), text);
        const int why = errno;
        close(fd);
        errno = why;
        return ok;
    }
    cache->Keep(path, fd, opened, generation);
    return ReadAt(fd, static_cast<std::size_t>(opened.st_size), text);
}

bool ReadFileView(const std::string& path, std::string* spare, std::string_view* text) {
    OpenFileCache* cache = ThisThreadsFiles();
    std::string* into = cache != nullptr ? &cache->Buffer() : spare;
    if (!ReadFile(path, into)) {
        return false;
    }
    *text = *into;
    return true;
}

namespace {

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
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

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + (slash == 0));
}

// An unnamed file in `path`'s folder holding `text`: until it is linked in,
// a process killed at any point leaves nothing behind. -1 when the file
// system has no unnamed files (errno EOPNOTSUPP or EISDIR) or on failure.
int WriteUnnamed(const std::string& path, const std::string& text) {
    const int fd = open(FolderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        return -1;
    }
    if (!WriteAll(fd, text)) {
        const int why = errno;
        close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

// Gives an unnamed file the name `target` (which must not exist). Linking by
// the descriptor itself needs a privilege; its /proc name does not.
bool LinkUnnamed(int fd, const std::string& target) {
    if (linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) {
        return true;
    }
    if (errno != ENOENT && errno != EPERM) {
        return false;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool UnnamedUnsupported(int error) {
    return error == EOPNOTSUPP || error == EISDIR;
}

// A named file holding `text`, created new (never through a link or over a
// file of somebody else's).
bool WriteNamed(const std::string& name, const std::string& text) {
    const int fd =
        open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        return false;
    }
    bool ok = WriteAll(fd, text);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        const int why = errno;
        unlink(name.c_str());
        errno = why;
    }
    return ok;
}

}  // namespace

bool WriteFileAtomic(const StateLock& lock, const std::string& path, const std::string& text) {
    if (!lock.held()) {
        return false;
    }
    // One temporary name per file is enough under the state lock, and makes
    // any file a killed writer left behind the next writer's to remove.
    const std::string tmp = path + ".tmp";
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    const int fd = WriteUnnamed(path, text);
    // Nothing between the link and the rename: a kill there is the only one
    // that leaves the temporary name behind.
    bool linked = fd >= 0 && LinkUnnamed(fd, tmp);
    if (!linked && (fd >= 0 || UnnamedUnsupported(errno))) {
        // No unnamed files here, or no way to link one (no /proc): the
        // temporary name is written directly.
        linked = WriteNamed(tmp, text);
    }
    const bool replaced = linked && rename(tmp.c_str(), path.c_str()) == 0;
    if (fd >= 0) {
        close(fd);
    }
    if (linked && !replaced) {
        unlink(tmp.c_str());
    }
    return replaced;
}

bool CreateFileIfMissing(const std::string& path, const std::string& text, std::string* error) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        return true;
    }
    // link() refuses to replace, so a file created meanwhile by another
    // process is kept, not overwritten.
    const int fd = WriteUnnamed(path, text);
    if (fd >= 0) {
        const bool linked = LinkUnnamed(fd, path);
        const int why = errno;
        close(fd);
        if (linked || why == EEXIST) {
            return true;
        }
    } else if (!UnnamedUnsupported(errno)) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // No unnamed files here, or no way to link one: a unique name, linked in
    // and removed.
    std::string tmp = path + ".tmp.XXXXXX";
    const int named = mkstemp(tmp.data());
    if (named < 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = WriteAll(named, text);
    ok = close(named) == 0 && ok;
    const int rc = ok ? link(tmp.c_str(), path.c_str()) : -1;
    const int saved = ok ? errno : EIO;
    unlink(tmp.c_str());
    if (rc != 0 && saved != EEXIST) {
        *error = "cannot create " + path + ": " + std::strerror(saved);
        return false;
    }
    return true;
}

bool MakeDirs(const std::string& dir, std::string* error) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string prefix = dir.substr(0, pos);
        if (prefix.empty()) {
            continue;
        }
        if (mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) {
            *error = "cannot create folder " + prefix + ": " + std::strerror(errno);
            return false;
        }
        struct stat st;
        if (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *error = prefix + " exists and is not a folder";
            return false;
        }
    }
    return true;
}

int OpenLockFile(const std::string& path) {
    const int fd =
        open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kFileMode);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !IsStateFile(st)) {
        const int why = errno;
        close(fd);
        errno = why;
        return -1;
    }
    // Anyone who can open a lock file can hold it (a read-only open does):
    // one that an earlier version left readable is made the user's alone.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        fchmod(fd, kFileMode);
    }
    return fd;
}

bool LockWithin(int fd, std::chrono::milliseconds wait) {
    constexpr auto kRetry = std::chrono::milliseconds(5);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kRetry, deadline - now));
    }
}

StateLock::StateLock() {
    fd_ = OpenLockFile(Resolved(kStateLockFile));
    if (fd_ >= 0 && !LockWithin(fd_, kStateLockWait)) {
        close(fd_);
        fd_ = -1;
    }
}

StateLock::~StateLock() {
    if (fd_ >= 0) {
        close(fd_);  // closing the only descriptor releases the flock
    }
}

}  // namespace internal
}  // namespace orvasim
