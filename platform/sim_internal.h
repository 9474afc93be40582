#pragma once

// Shared by the stand-in libraries and the orva-sim tool; not for tests or the
// module. Everything here lives in liborvasim.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/orvasim.h"

namespace orvasim {
namespace internal {

// ---- where the state lives, relative to the root --------------------------
// Paths the module names itself are fixed by the appliance; the others are
// ours, kept under the same tree so one folder is the whole appliance.
inline constexpr const char kSettingsFile[] = "/etc/orvainfo.conf";
inline constexpr const char kRsyncPidFile[] = "/var/run/rsyncd.pid";
inline constexpr const char kSupportFile[] = "/etc/support.conf";
inline constexpr const char kEngineFile[] = "/var/lib/zef/server.conf";
inline constexpr const char kServicesDir[] = "/etc/services";
inline constexpr const char kVolumesFile[] = "/etc/volumes.list";
inline constexpr const char kServiceMapFile[] = "/etc/servicemap.list";
inline constexpr const char kSettingsLockFile[] = "/var/lock/orvainfo.lock";
inline constexpr const char kStateLockFile[] = "/var/lock/orva-sim.lock";

// Keys of the engine state file.
inline constexpr const char kEnabledKey[] = "enabled";
inline constexpr const char kActivityKey[] = "activity";
inline constexpr const char kSupportKey[] = "support";
// Key of a service's settings file.
inline constexpr const char kVolumeKey[] = "volume";

// Closes a descriptor on every way out, keeping errno as the failure left it.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            const int why = errno;
            close(fd_);
            errno = why;
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        Fd old(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The settings file of one service, e.g. /etc/services/3.conf.
std::string ServiceFile(int service);

// A path handed in by a caller: absolute, without a ".." component. Anything
// else is refused (false): callers must not reach outside the simulated
// appliance.
bool IsCallerPath(const char* appliancePath);

// ---- the root's descriptor ----------------------------------------------------
// The root in use, opened once when it was set (SetRoot) or first named by
// the environment, and checked on that descriptor. -1 with errno EACCES
// when that root was refused: every call on it fails. Descriptors of roots
// are kept for the life of the process (a call may still use the one set
// before the last SetRoot), one per folder.
int RootDescriptor();

// Opens `appliancePath` (such as "/etc/orvainfo.conf") beneath the folder
// `root`, never through a symbolic link, on the way or in the file's place,
// and never out of it: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS,
// or where the kernel has no openat2 a walk of openat(O_NOFOLLOW), one name
// at a time. -1 with errno; ELOOP for a link, which is also written to the
// log (one line naming the link).
int OpenBeneath(int root, std::string_view appliancePath, int flags, mode_t mode = 0);
// The folder holding `appliancePath`, opened beneath `root` (O_PATH), and
// the file's name in it: where a file is made, replaced and linked. -1 with
// errno as OpenBeneath.
int OpenFolderOf(int root, std::string_view appliancePath, std::string* name);

// Whether the folder `root` holds at least one of the appliance's state
// files, as IsAppliance tells of a path.
bool HoldsAppliance(int root);

// The kernel call OpenBeneath tries first, by a name of its own so that a
// test can stand in for a kernel that lacks it.
extern "C" long orvasim_openat2(int dirfd, const char* path, const void* how, std::size_t size);
// An unnamed file in the folder `dir` (O_TMPFILE), by a name of its own so
// that a test can stand in for a file system that has none.
extern "C" int orvasim_open_unnamed(int dir, mode_t mode);

// An appliance path relative to the root, NUL-terminated: what the kernel's
// calls take beneath the root's descriptor, made without an allocation.
struct RelativePath {
    char name[PATH_MAX];
};
// False (errno EXDEV) for a path with a ".." component, or one too long.
bool RelativeName(std::string_view appliancePath, RelativePath* out);

// ---- files ------------------------------------------------------------------
// State files are ours alone: a file is read only when it is a regular file
// (never a link, a FIFO or a device) owned by this process's user and at most
// this long. Anything else is the call's failure.
inline constexpr std::size_t kMaxStateFileSize = 64 * 1024;
// The appliance is its user's alone: nobody else may read the state (it may
// be copied from anywhere the user can read) or put files of their own in it.
inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kDirMode = 0700;
// Whole-file read of an appliance path beneath `root` (the root in use when
// not given): open, fstat, pread, close; nothing is kept between reads.
// False when the file is missing, refused or unreadable. errno tells why:
// ENOENT missing, ELOOP a symbolic link on the way or in its place, EINVAL
// not a regular file, EPERM another user's, EFBIG too long, EACCES a
// refused root.
// The read is sim_read_cache.cpp's: it may reuse a descriptor of the same
// file it opened so before, never another.
bool ReadFile(int root, std::string_view path, std::string* text);
bool ReadFile(std::string_view path, std::string* text);
// The steps of the plain read. OpenStateFile opens a state file beneath
// `root` and checks what was opened (-1 with errno on refusal); ReadAt reads
// the whole file from offset 0 into *text, sized by `expected`, the length
// fstat gave, and bounded; IsStateFile refuses by a stat what a state file
// must not be.
int OpenStateFile(int root, std::string_view path, struct stat* st);
bool ReadAt(int fd, std::size_t expected, std::string* text);
bool IsStateFile(const struct stat& st);
// The same, into a buffer of this thread's that the next read on the thread
// reuses: *text is valid until then. When the thread is ending and has no
// buffer any more, into *spare.
bool ReadFileView(std::string_view path, std::string* spare, std::string_view* text);
// Like WriteFileAtomic, but leaves an existing file alone (true either way);
// a link in its place is refused.
bool CreateFileIfMissing(int root, std::string_view path, const std::string& text,
                         std::string* error);
// mkdir -p beneath `root`; folders it creates are this user's alone, and a
// link on the way is refused.
bool MakeDirs(int root, std::string_view dir, std::string* error);

// A lock file, opened beneath `root` (created when missing, this user's
// alone) as a state file is: never through a link, never a FIFO or device,
// never another user's. -1 on refusal or failure.
int OpenLockFile(int root, std::string_view path);
// The locks a thread takes through a descriptor of its own.
enum class LockName { kSettings, kState };
// Takes the exclusive flock `name` on fd within `wait` (zero: one try).
// Threads of this process wait for each other at a gate of the process,
// woken by the release; only the one through it asks the kernel, retrying
// while another process holds the flock. False when the time is up or the
// lock cannot be taken (the gate is then open again).
bool LockWithin(LockName name, int fd, std::chrono::milliseconds wait);
// Gives back what LockWithin took: closes fd, the flock's only descriptor,
// and opens the gate to the next thread.
void Unlock(LockName name, int fd);

// Holds the root's state lock (an exclusive flock) for one read-modify-write,
// across threads and processes. Every change of a state file happens under it,
// in the root it was taken in (root()). The wait for it is bounded: a holder
// that keeps it longer makes the change fail (held() is false) instead of
// stalling the caller.
class StateLock {
public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    bool held() const { return fd_ >= 0; }
    int root() const { return root_; }

private:
    int root_ = -1;
    int fd_ = -1;
};
// How long a change waits for the state lock. Changes hold it for a read and
// a write of a small file, far less than this.
inline constexpr std::chrono::milliseconds kStateLockWait{2000};

// Replaces `path` (beneath the lock's root) with `text` so that a reader
// sees either the old or the new content, never a torn one, and a process
// killed at any point leaves no temporary file for good (the next write of
// the file removes any it left). Only under the state lock: its temporary
// name is one per file.
bool WriteFileAtomic(const StateLock& lock, std::string_view path, const std::string& text);

// Calls `take(raw)` for each line of `text`, without its newline and a CR
// before it, until `take` returns false.
template <typename Take>
void ForEachLine(std::string_view text, Take&& take) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!take(line)) {
            return;
        }
        pos = end + 1;
    }
}
// The lines of a text, without their newlines (and a CR before one).
std::vector<std::string> SplitLines(const std::string& text);
// Blanks and line ends around a one-line file's content, such as a pid file.
inline constexpr const char kBlanksAndNewlines[] = " \t\r\n";
// The text without the given characters at either end.
std::string Trim(const std::string& text, const char* blanks);

// ---- key=value files ----------------------------------------------------------
// One `key=value` or `key="value"` line. Blank lines and lines whose first
// non-blank character is '#' carry no key. One reader of the lines serves
// every lookup, listing and rewrite.

// Blanks around keys, values and words of the state files.
inline constexpr char kLineBlanks[] = " \t\r";
// Where a key's line lies in a text: [begin, end), without its line end.
struct LineSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};
// The value of the first line of `key` in `text`, as a view into `text`;
// false when there is none. *where, when given, gets that line's bounds.
bool FindKeyInText(std::string_view text, std::string_view key, std::string_view* value,
                   LineSpan* where = nullptr);
// Calls `take(key, value)` for each key line of `text`, in order.
void ForEachKey(std::string_view text,
                const std::function<void(std::string_view, std::string_view)>& take);
// Reads the file and looks the key up; false when the file or the key is missing.
bool ReadKey(std::string_view path, std::string_view key, std::string* value);
// Sets key="value" in place of its first line (appended when absent), keeping
// every other byte as it was. Under the state lock; false on any failure,
// including a missing file.
bool UpdateKey(std::string_view path, const std::string& key, const std::string& value);
// `key="value"`, with no escaping: values never hold quotes or newlines.
std::string FormatKeyLine(std::string_view key, std::string_view value);

// Whole-string decimal integer (also 0x hex when allowHex); false for empty
// text, blanks, trailing junk or overflow.
bool ParseInt(const std::string& text, long long* out, bool allowHex = false);

// ---- line lists -----------------------------------------------------------------
// Non-blank, non-comment lines split into their first word and the rest
// (both trimmed): "<path> <flags>" for volumes, "<service> <path>" for the map.
using WordLine = std::pair<std::string, std::string>;
// False for blank and comment lines.
bool SplitWordLine(const std::string& raw, WordLine* out);
// False when the file cannot be read; a missing file is reported as such.
bool ReadWordLines(std::string_view path, std::vector<WordLine>* lines);

// The volume table: "<path> <flags>" lines, flags in decimal or 0x hex.
struct Volume {
    std::string path;
    unsigned long flags = 0;
};
// False when the table is missing or a line does not parse.
bool ReadVolumes(std::vector<Volume>* volumes);

// ---- scripts, journal, record tracking --------------------------------------------
// A root as opened: its path, its descriptor (-1 when refused, with the
// problem), and which folder that is.
struct RootFolder {
    std::string path;
    int fd = -1;
    std::string problem;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Process-wide state behind one mutex. Created on first use and never
// destroyed, so stand-ins called from other threads or exit handlers during
// shutdown never meet a destroyed mutex.
struct SimState {
    std::mutex mu;
    // Every root SetRoot or the environment has published, kept for good: a
    // reader may still hold the one published before it. One entry per
    // folder (a path made anew is another folder).
    std::vector<std::unique_ptr<const RootFolder>> roots;
    std::map<std::string, std::deque<Reply>> queued;
    std::size_t queuedCount = 0;  // replies over all queues
    std::map<std::string, Reply> always;
    std::vector<std::string> journal;
    std::map<const void*, int> names;  // status record address -> N of "rN"
    int nextName = 1;
};
SimState& State();

// Whether calls are journaled or any function has a script. When not, a call
// takes no shared lock and builds no journal line.
bool Observed();
// One call of a stand-in: appends `line` to the journal (when journaling is
// on) and takes the function's script, queue first, under one lock so that
// journal order is call order.
std::optional<Reply> EnterObserved(const char* function, const std::string& line);
// The same, with the journal line made by `line()` only when it is needed.
template <typename MakeLine>
std::optional<Reply> Enter(const char* function, MakeLine&& line) {
    if (!Observed()) {
        return std::nullopt;
    }
    return EnterObserved(function, line());
}
// The same for the status record calls, which also name the record by its
// address ("r1", ...) for the journal. A fill marks the address live, a
// release forgets it. A fill's line says whether the record of `size` bytes
// was handed over dirty (not all zero), looked at only when journaling.
std::optional<Reply> EnterStatusFill(const void* record, std::size_t size);
std::optional<Reply> EnterStatusRelease(const void* record);

// Settings-file locks held in this process.
void NoteSettingsLockTaken();
void NoteSettingsLockReleased();

// A call's journal line: "Function(args)".
std::string Call(const char* function, const std::string& args);
// Copies text into a caller's fixed field as the platform fills one: cut to
// size - 1 characters and NUL-terminated. Returns the characters copied.
std::size_t CopyField(char* field, std::size_t size, std::string_view text);
// A script's raw text into a caller's field: at most `size` bytes, the NUL
// added only when it fits, so that tests can hand over an unterminated field.
void CopyScriptedText(char* field, std::size_t size, const std::string& text);

// Journal text of a caller's string: null shows as "(null)".
std::string Text(const char* s);
// Journal text of a fixed-size caller field that may lack its NUL.
std::string BoundedText(const char* s, std::size_t size);
// True when all `size` bytes are zero.
bool AllZero(const void* record, std::size_t size);

// The stand-ins have C entry points: nothing may be thrown through them. An
// exception (only memory exhaustion can raise one) gives `failure`.
template <typename F>
int Guarded(int failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

}  // namespace internal
}  // namespace orvasim
