// The one read of a state file, and the descriptors a thread keeps between
// reads.
//
// The plain read opens the file beneath the root's descriptor, checks it
// with fstat, reads it with pread and closes it. A served "get" reads the
// engine file twice, so a thread keeps the descriptors of the few files it
// read last, and reads through one again only when a look at the path made
// by this read shows the very file that was opened and checked: same
// device and inode, type, owner, mode and status-change time. The look
// resolves the path beneath the root as the open does, following no link on
// the way or in the file's place (an O_PATH open), so a folder moved aside
// with a link to it put in its place fails the read as any link does, with
// one line in the log, though the kept descriptor is still the same file.
// Nothing a file holds is kept: each read preads the file as it is at that
// moment. Whatever else has changed what the path names (a rename over it,
// its removal, a folder on the way moved, replaced or mounted over, in this
// process or any other) shows in that look, and the read falls back to the
// plain one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/sim_internal.h"

namespace orvasim {
namespace {

using internal::Fd;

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

class KeptFiles {
public:
    KeptFiles() = default;
    KeptFiles(const KeptFiles&) = delete;
    KeptFiles& operator=(const KeptFiles&) = delete;
    ~KeptFiles() {
        for (Entry& entry : entries_) {
            Drop(entry);
        }
    }

    // The kept descriptor of `path` beneath `root` while it is still the
    // file `now` describes; -1 otherwise (and whatever was kept goes).
    int Find(int root, std::string_view path, const struct stat& now) {
        for (Entry& entry : entries_) {
            if (entry.fd >= 0 && entry.root == root && entry.path == path) {
                if (SameFile(entry.st, now)) {
                    return entry.fd;
                }
                Drop(entry);
            }
        }
        return -1;
    }

    void Keep(int root, std::string_view path, int fd, const struct stat& st) {
        Entry& entry = entries_[next_];
        next_ = (next_ + 1) % kEntries;
        Drop(entry);
        entry.root = root;
        entry.path.assign(path);
        entry.fd = fd;
        entry.st = st;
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
    // A stand-in call reads at most a few files.
    static constexpr std::size_t kEntries = 4;
    struct Entry {
        int root = -1;  // roots' descriptors stay open for good: one number, one root
        std::string path;
        int fd = -1;
        struct stat st {};
    };
    static void Drop(Entry& entry) {
        if (entry.fd >= 0) {
            close(entry.fd);
            entry.fd = -1;
        }
    }
    Entry entries_[kEntries];
    std::size_t next_ = 0;
    std::string buffer_;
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
    // The path as it is now, resolved beneath the root with no link
    // followed anywhere on it: a kept descriptor of a folder moved aside,
    // with a link to it in its place, is the same file but not the path.
    struct stat now;
    const Fd look(OpenBeneath(root, path, O_PATH | O_CLOEXEC));
    if (look.get() < 0 || fstat(look.get(), &now) != 0) {
        kept->Forget(root, path);
        return false;  // errno tells why; a link is in the log, once
    }
    if (const int fd = kept->Find(root, path, now); fd >= 0) {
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
        kept->Keep(root, path, fd.release(), opened);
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
