// The one read of a state file, and the descriptors a thread keeps between
// reads.
//
// The plain read opens the file beneath the root's descriptor, checks it
// with fstat, reads it with pread and closes it. A served "get" reads the
// engine file twice, so a thread keeps the descriptors of the few files it
// read last, and reads through one again only when it is still the very
// file that was opened and checked: same device and inode, type, owner,
// mode and status-change time, reached by the path with no link followed.
// Nothing a file holds is kept: each read preads the file as it is at that
// moment.
//
// Whether a kept descriptor is still that file is known one of two ways.
// The sound look resolves the path beneath the root as the open does,
// following no link on the way or in the file's place (an O_PATH open), and
// compares; a folder moved aside with a link to it put in its place fails
// the read as any link does, with one line in the log. The watch spares the
// look: the process watches, with inotify, exactly the folders and files
// the no-link walk beneath the root reached (each named by its own
// descriptor), and each thread watches its view of the mounts; while
// neither has news of the objects and names on a kept descriptor's path
// since it was looked at, nothing on that path can have changed, in this
// process or any other. News is counted per watched object and per name in
// a watched folder, so a file replaced beside it sends no other file to the
// look, and a folder's watch, once set, stays: a read walks its path anew
// only when a name on the way changed. Where there is no
// watch to be had (no inotify or /proc, a forked child, another mount
// namespace, a name the watch cannot be set on) every reuse takes the look.
//
// Who touches what: the process's ChangeWatch (made once, never freed) is
// shared by every thread; its inotify queue is read, and its generation and
// counts moved, only by Drain, under its mutex; watches are added by any
// thread (the kernel keeps one per object), and the generation and counts
// are read by any thread without the mutex. A thread's
// KeptFiles (its entries, its epoll set and its mount table descriptor)
// are that thread's alone.

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/sim_internal.h"

namespace orvasim {
namespace {

using internal::Fd;
using internal::RelativeName;
using internal::RelativePath;

// Nothing that decides whether the file may be read has changed, and the
// path names the inode that was opened.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
           a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool ReadPlain(int root, std::string_view path, std::string* text) {
    struct stat st;
    const Fd fd(internal::OpenStateFile(root, path, &st));
    return fd.get() >= 0 && internal::ReadAt(fd.get(), static_cast<std::size_t>(st.st_size), text);
}

// The root and at most this many folders beneath it lead to a file whose
// descriptor is kept without the look; a deeper one is looked at each time.
constexpr std::size_t kMaxFolders = 8;

// What a reader knew of a path's news when it was last looked at: for the
// root and each folder on the way, the counts of the folder itself and of
// the next name in it (the last, the file's own name), and the count of the
// file itself. The folders' part stays true while their counts stay: the
// path still leads through the very folders watched.
struct Stamp {
    std::uint64_t epoch = 0;  // 0: nothing known
    std::size_t count = 0;    // slots recorded for the folders and names
    std::uint16_t slot[2 * kMaxFolders] = {};
    std::uint64_t seen[2 * kMaxFolders] = {};
    bool file = false;  // the file's own watch is recorded
    std::uint16_t fileSlot = 0;
    std::uint64_t fileSeen = 0;
};

// Tells a reader whether anything on the paths of the files it keeps can
// have changed, without resolving them again: one inotify queue for the
// process, holding a watch on every folder the no-link walk beneath a root
// passed through to a file read, and on the file itself. The kernel queues
// an event before the call that made the change returns. A reader that
// finds the queue not empty drains it between two moves of the generation,
// odd while the drain lasts, and counts each event against its object, or
// the name it carries in a folder: a reader that finds the queue empty
// because a drain took its events sees an odd generation, or a drain that
// is over and its counts moved.
class ChangeWatch {
public:
    // The process's watch, made on first use; null where there is none (no
    // inotify, or in a child forked from a process that had one: the queue
    // is shared with the parent, whose events it must not take).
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

    // Whether a thread in mount namespace `ns` may rely on the watch: what
    // it watches was reached in the namespace it was made in.
    bool Serves(ino_t ns) const { return ns != 0 && ns == home_; }

    // The generation now; 0 while a drain lasts (what it takes is not yet
    // counted).
    std::uint64_t Generation() const {
        const std::uint64_t now = generation_.load();
        return now % 2 == 0 ? now : 0;
    }

    // Takes every queued event, counted as a change before and after.
    void Drain() {
        const std::lock_guard<std::mutex> lock(mutex_);
        generation_.fetch_add(1);
        Take();
        generation_.fetch_add(1);
    }

    // Whether nothing `stamp` recorded has news: its folders' part alone,
    // or with the file's name and the file (`whole`).
    bool Unchanged(const Stamp& stamp, bool whole) const {
        if (stamp.epoch == 0 || stamp.epoch != epoch_.load() || stamp.count == 0 ||
            (whole && !stamp.file)) {
            return false;
        }
        const std::size_t upto = whole ? stamp.count : stamp.count - 1;
        for (std::size_t i = 0; i < upto; ++i) {
            if (counts_[stamp.slot[i]].load() != stamp.seen[i]) {
                return false;
            }
        }
        return !whole || counts_[stamp.fileSlot].load() == stamp.fileSeen;
    }

    // Keeps the folders' part of `stamp` (unchanged) and records the file's
    // name as it is now, for a look about to be made.
    void Renew(Stamp* stamp) const {
        stamp->seen[stamp->count - 1] = counts_[stamp->slot[stamp->count - 1]].load();
        stamp->file = false;
    }

    // Watches the root and each folder the walk to `path` beneath it passes
    // through, each by the descriptor the walk opened it as (one name at a
    // time, O_NOFOLLOW): the very object reached, whatever its path is
    // called by then. Records in `stamp` their counts and those of the names
    // on the way. False when a change to one of them might go unseen: an
    // unusual or deep path, a link or something else than a folder on the
    // way, or a watch that could not be set. Called before the path is
    // looked at, so that a change made after the look is queued.
    bool Watch(int root, std::string_view path, Stamp* stamp) {
        RelativePath relative;
        if (!RelativeName(path, &relative)) {
            return false;
        }
        *stamp = Stamp{};
        stamp->epoch = epoch_.load();
        // A folder's attributes are told to the folder above it: the root
        // and the folders that hold a folder of the way are asked for their
        // children's; the file's own attributes come from its own watch
        // (WatchFile), as a second name of it may change them.
        Fd folder(-1);
        int at = root;
        std::string_view rest(relative.name);
        for (;;) {
            const std::size_t slash = rest.find('/');
            const bool last = slash == std::string_view::npos;
            const std::string_view name = rest.substr(0, slash);
            if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX ||
                stamp->count + 2 > 2 * kMaxFolders) {
                return false;
            }
            // The root's own attributes are told to no folder watched.
            const bool attributes = !last || at == root;
            const int wd = WatchOpened(at, kFolderEvents | (attributes ? IN_ATTRIB : 0));
            if (wd < 0) {
                return false;
            }
            Record(stamp, Slot(wd, ""));
            Record(stamp, Slot(wd, name));
            if (last) {
                return true;
            }
            char component[NAME_MAX + 1];
            std::memcpy(component, name.data(), name.size());
            component[name.size()] = '\0';
            Fd next(openat(at, component, O_PATH | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY));
            if (next.get() < 0) {
                return false;
            }
            rest.remove_prefix(slash + 1);
            folder.reset(next.release());
            at = folder.get();
        }
    }

    // Watches the file `opened` (the look's descriptor of it) for its own
    // attributes and records its count in `stamp`; called before the file
    // is checked, so that a change made after the check is queued.
    bool WatchFile(int opened, Stamp* stamp) {
        const int wd = WatchOpened(opened, IN_ATTRIB);
        if (wd < 0) {
            return false;
        }
        stamp->fileSlot = Slot(wd, "");
        stamp->fileSeen = counts_[stamp->fileSlot].load();
        stamp->file = true;
        return true;
    }

private:
    static constexpr std::uint32_t kFolderEvents =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    static constexpr std::size_t kEventBuffer = 4096;
    // Objects and names share counts by their hash: two that share one only
    // send each other to the look more often.
    static constexpr std::size_t kSlots = 1024;

    ChangeWatch(int fd, ino_t home) : fd_(fd), home_(home) {}

    // The count of watch `wd` itself (name "") or of a name in its folder.
    static std::uint16_t Slot(int wd, std::string_view name) {
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
        const auto mix = [&](unsigned char byte) {
            hash ^= byte;
            hash *= 1099511628211ull;
        };
        for (unsigned i = 0; i < sizeof wd; ++i) {
            mix(static_cast<unsigned char>(static_cast<unsigned>(wd) >> (8 * i)));
        }
        for (const char c : name) {
            mix(static_cast<unsigned char>(c));
        }
        return static_cast<std::uint16_t>(hash % kSlots);
    }

    void Record(Stamp* stamp, std::uint16_t slot) const {
        stamp->slot[stamp->count] = slot;
        stamp->seen[stamp->count] = counts_[slot].load();
        ++stamp->count;
    }

    // Each event counts against the name it carries in its folder, or its
    // watched object itself (its attributes, its removal, its watch gone).
    // An overflowed queue lost events: every stamp is old then.
    void Take() {
        alignas(inotify_event) char buffer[kEventBuffer];
        for (;;) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;  // EAGAIN: all taken
            }
            for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                const char* name = buffer + at + sizeof event;
                at += sizeof event + event.len;
                if ((event.mask & IN_Q_OVERFLOW) != 0 || at > static_cast<std::size_t>(n)) {
                    epoch_.fetch_add(1);
                    continue;
                }
                const std::string_view named(name, strnlen(name, event.len));
                counts_[Slot(event.wd, named)].fetch_add(1);
            }
        }
    }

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

    // The object `opened` names, through its descriptor's entry in /proc:
    // the kernel follows that entry to the opened object itself, never by
    // its path, so no link or rename can bend it to another. Its watch, or
    // -1.
    int WatchOpened(int opened, std::uint32_t events) {
        char name[sizeof "/proc/self/fd/" + 3 * sizeof(int)];
        std::snprintf(name, sizeof name, "/proc/self/fd/%d", opened);
        return inotify_add_watch(fd_, name, events | IN_MASK_ADD);
    }

    const int fd_;
    const ino_t home_;
    std::atomic<std::uint64_t> generation_{2};  // even: no drain under way
    std::atomic<std::uint64_t> epoch_{1};       // moves when events were lost
    std::atomic<std::uint64_t> counts_[kSlots]{};
    std::mutex mutex_;  // the queue: one drain at a time
    static inline std::atomic<bool> forked_{false};
};

class KeptFiles {
public:
    KeptFiles() = default;
    KeptFiles(const KeptFiles&) = delete;
    KeptFiles& operator=(const KeptFiles&) = delete;
    ~KeptFiles() {
        for (Entry& entry : entries_) {
            Drop(entry);
        }
        CloseReady();
    }

    // The watch's generation now, or 0 when this read cannot rely on it.
    // A mount (in this thread's view of them) is no inotify event: it
    // sends every kept entry of the thread to the look and the walk again.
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
                    entry.stamp.epoch = 0;
                }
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

    // The kept descriptor of `path` beneath `root` when nothing on its path
    // has changed since it was looked at.
    int FindUnchanged(int root, std::string_view path, const ChangeWatch& watch,
                      std::size_t** size) {
        for (Entry& entry : entries_) {
            if (entry.fd >= 0 && entry.root == root && entry.path == path &&
                watch.Unchanged(entry.stamp, true)) {
                *size = &entry.size;
                return entry.fd;
            }
        }
        return -1;
    }

    // What the last look at `path` beneath `root` recorded, kept while its
    // file is not: null when none.
    const Stamp* StampOf(int root, std::string_view path) const {
        for (const Entry& entry : entries_) {
            if (entry.root == root && entry.path == path) {
                return &entry.stamp;
            }
        }
        return nullptr;
    }

    // The kept descriptor of `path` beneath `root` while it is still the
    // file `now` describes, now known so as `stamp` records (null: what was
    // recorded stays); -1 otherwise (and whatever was kept goes).
    int Find(int root, std::string_view path, const struct stat& now, const Stamp* stamp) {
        for (Entry& entry : entries_) {
            if (entry.fd >= 0 && entry.root == root && entry.path == path) {
                if (SameFile(entry.st, now)) {
                    if (stamp != nullptr) {
                        entry.stamp = *stamp;
                    }
                    entry.size = static_cast<std::size_t>(now.st_size);
                    return entry.fd;
                }
                Drop(entry);
            }
        }
        return -1;
    }

    // Keeps `fd` for `path`, in the entry that had the path if one did, and
    // with `stamp` (null: the file to be looked at on every read, its
    // folders' part kept).
    void Keep(int root, std::string_view path, int fd, const struct stat& st, const Stamp* stamp) {
        Entry* entry = nullptr;
        for (Entry& candidate : entries_) {
            if (candidate.root == root && candidate.path == path) {
                entry = &candidate;
            }
        }
        if (entry == nullptr) {
            entry = &entries_[next_];
            next_ = (next_ + 1) % kEntries;
            Drop(*entry);
            entry->root = root;
            entry->path.assign(path);
            entry->stamp = Stamp{};
        }
        Drop(*entry);
        entry->fd = fd;
        entry->st = st;
        entry->size = static_cast<std::size_t>(st.st_size);
        if (stamp != nullptr) {
            entry->stamp = *stamp;
        }
    }

    void Forget(int root, std::string_view path) {
        for (Entry& entry : entries_) {
            if (entry.fd >= 0 && entry.root == root && entry.path == path) {
                Drop(entry);
            }
        }
    }

    // Where this thread's reads put their text, kept between them.
    std::string& Buffer() { return buffer_; }

private:
    // A stand-in call reads at most a few files, and the server's set
    // reads seven between them: fewer entries than that send each read of
    // a set to the look and the walk, its entry taken by another file.
    static constexpr std::size_t kEntries = 8;
    struct Entry {
        int root = -1;  // roots' descriptors stay open for good: one number, one root
        std::string path;
        int fd = -1;
        struct stat st {};
        std::size_t size = 0;  // as last read, to size the next read
        Stamp stamp;           // its folders' part outlives the file
    };
    static void Drop(Entry& entry) {
        if (entry.fd >= 0) {
            close(entry.fd);
            entry.fd = -1;
        }
        entry.stamp.file = false;
    }
    // What the thread asks for news, without waiting: the watch's queue and
    // this thread's view of the mounts. One epoll set tells both at once.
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

// The thread's kept files live from its first read to the thread's end. The
// pointer and the flag are trivially destructible, so a stand-in called
// while the thread ends (from a destructor or an exit handler) still finds
// them valid and reads the plain way once the files are gone.
thread_local KeptFiles* tKept = nullptr;
thread_local bool tKeptGone = false;

struct KeptFilesOwner {
    KeptFiles files;
    KeptFilesOwner() { tKept = &files; }
    ~KeptFilesOwner() {
        tKept = nullptr;
        tKeptGone = true;
    }
};

KeptFiles* ThisThreadsKeptFiles() {
    if (tKept == nullptr && !tKeptGone) {
        thread_local KeptFilesOwner owner;
    }
    return tKept;
}

}  // namespace

namespace internal {

bool ReadFile(int root, std::string_view path, std::string* text) {
    KeptFiles* kept = ThisThreadsKeptFiles();
    if (kept == nullptr || root < 0) {
        return ReadPlain(root, path, text);
    }
    // Why a descriptor reused without the look is still the file the path
    // names, for a change that completed before this read began:
    // - a change to a watched folder or file queued its event before its
    //   call returned, so this epoll_wait finds it pending and drains it,
    //   or another thread drained it first, having moved the generation
    //   before it read the queue: this read sees the generation odd, or the
    //   drain over and the count of the name or object changed moved;
    // - a mount woke this thread's mount table descriptor before the mount
    //   returned, and this epoll_wait finds it and sends every entry to the
    //   look and the walk;
    // - an entry's counts are read before the look is made, each after the
    //   watch it counts for is set: what changed before the look shows in
    //   it, and what changes after it is queued on a watch set on the very
    //   folders the look goes through (had a name on the way changed
    //   between the walk and the look, the folder holding it, watched
    //   before, queued that), so a count moves past the entry's;
    // - a walk recorded earlier stands for a new one while none of its
    //   counts moved: every folder on the way is still the one watched.
    ChangeWatch* const watch = ChangeWatch::Process();
    Stamp stamp;
    bool stamped = false;
    if (kept->Generation(watch) != 0) {
        std::size_t* size = nullptr;
        if (const int fd = kept->FindUnchanged(root, path, *watch, &size); fd >= 0) {
            if (!ReadAt(fd, *size, text)) {
                return false;
            }
            *size = text->size();
            return true;
        }
        const Stamp* before = kept->StampOf(root, path);
        if (before != nullptr && watch->Unchanged(*before, false)) {
            stamp = *before;
            watch->Renew(&stamp);
            stamped = true;
        } else {
            stamped = watch->Watch(root, path, &stamp);
        }
    }
    // The path as it is now, resolved beneath the root with no link
    // followed anywhere on it: a kept descriptor of a folder moved aside,
    // with a link to it in its place, is the same file but not the path.
    struct stat now;
    const Fd look(OpenBeneath(root, path, O_PATH | O_CLOEXEC));
    if (look.get() < 0) {
        kept->Forget(root, path);
        return false;  // errno tells why; a link is in the log, once
    }
    stamped = stamped && watch->WatchFile(look.get(), &stamp);
    if (fstat(look.get(), &now) != 0) {
        kept->Forget(root, path);
        return false;
    }
    const Stamp* const known = stamped ? &stamp : nullptr;
    if (const int fd = kept->Find(root, path, now, known); fd >= 0) {
        if (static_cast<std::size_t>(now.st_size) > kMaxStateFileSize) {
            errno = EFBIG;
            return false;
        }
        return ReadAt(fd, static_cast<std::size_t>(now.st_size), text);
    }
    struct stat opened;
    Fd fd(OpenStateFile(root, path, &opened));
    if (fd.get() < 0 || !ReadAt(fd.get(), static_cast<std::size_t>(opened.st_size), text)) {
        return false;
    }
    // Kept only when the look and the open met the same file: one replaced
    // between the two is read once and looked at anew next time.
    if (SameFile(opened, now)) {
        kept->Keep(root, path, fd.release(), opened, known);
    }
    return true;
}

bool ReadFile(std::string_view path, std::string* text) {
    return ReadFile(RootDescriptor(), path, text);
}

bool ReadFileView(std::string_view path, std::string* spare, std::string_view* text) {
    KeptFiles* kept = ThisThreadsKeptFiles();
    std::string* into = kept != nullptr ? &kept->Buffer() : spare;
    if (!ReadFile(path, into)) {
        return false;
    }
    *text = *into;
    return true;
}

}  // namespace internal
}  // namespace orvasim
