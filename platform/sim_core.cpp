// The simulated appliance's shared core: where the root is, how state files
// are read and replaced, and the process-wide scripts and journal.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/orvasim.h"
#include "platform/sim_internal.h"

namespace orvasim {
namespace {

constexpr const char kRootVariable[] = "ORVA_SIM_ROOT";
constexpr const char kRootFolderName[] = "orva-sim";
// The appliance is its user's alone: nobody else may read the state (it may
// be copied from anywhere the user can read) or put files of their own in it.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// Process-wide state behind one mutex. Created on first use and never
// destroyed, so stand-ins called from other threads or exit handlers during
// shutdown never meet a destroyed mutex.
struct SimState {
    std::mutex mu;
    // Every root SetRoot has published, kept for good: a reader may still
    // hold the one published before it. Equal roots share one entry.
    std::vector<std::unique_ptr<const std::string>> roots;
    std::map<std::string, std::deque<Reply>> queued;
    std::size_t queuedCount = 0;  // replies over all queues
    std::map<std::string, Reply> always;
    std::vector<std::string> journal;
    std::map<const void*, int> names;  // status record address -> N of "rN"
    int nextName = 1;
};

SimState& State() {
    static SimState* state = new SimState;
    return *state;
}

// The calls of a serving host run on many threads at once, most with
// journaling off and nothing scripted: these flags let such a call pass
// without the shared mutex. Each is changed only under SimState::mu, so a
// call that reads one is ordered before or after the change as a whole.
std::atomic<bool> gJournaling{true};
std::atomic<bool> gScripted{false};  // some reply queued or standing
std::atomic<bool> gNamed{false};     // some record holds a journal name
// The root SetRoot gave (null: none), read without the mutex on every call.
std::atomic<const std::string*> gRoot{nullptr};
std::atomic<int> gHeldSettingsLocks{0};

// Live status records, spread over shards by address so that threads filling
// and releasing their own records rarely meet on one mutex. Never destroyed,
// like SimState.
constexpr std::size_t kRecordShardBits = 6;
constexpr std::size_t kRecordShards = std::size_t{1} << kRecordShardBits;
constexpr std::uint64_t kAddressMix = 0x9E3779B97F4A7C15ull;  // Fibonacci hashing

struct alignas(64) RecordShard {
    std::mutex mu;
    std::vector<const void*> live;  // few per shard: a scan beats a tree
};

RecordShard* Shards() {
    static RecordShard* shards = new RecordShard[kRecordShards];
    return shards;
}

RecordShard& ShardOf(const void* record) {
    // Records on different threads' stacks differ in high address bits;
    // the multiply carries them into the top bits that pick the shard.
    const auto mixed =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(record)) * kAddressMix;
    return Shards()[mixed >> (64 - kRecordShardBits)];
}

void MarkLive(const void* record) {
    RecordShard& shard = ShardOf(record);
    std::lock_guard<std::mutex> lock(shard.mu);
    if (std::find(shard.live.begin(), shard.live.end(), record) == shard.live.end()) {
        shard.live.push_back(record);
    }
}

void ForgetLive(const void* record) {
    RecordShard& shard = ShardOf(record);
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = std::find(shard.live.begin(), shard.live.end(), record);
    if (it != shard.live.end()) {
        *it = shard.live.back();
        shard.live.pop_back();
    }
}

int CountLive() {
    RecordShard* shards = Shards();
    std::size_t count = 0;
    for (std::size_t i = 0; i < kRecordShards; ++i) {
        std::lock_guard<std::mutex> lock(shards[i].mu);
        count += shards[i].live.size();
    }
    return static_cast<int>(count);
}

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

void NoteScriptsChanged(const SimState& s) {
    gScripted.store(s.queuedCount > 0 || !s.always.empty());
}

void ForgetNames(SimState& s) {
    s.names.clear();
    s.nextName = 1;
    gNamed.store(false);
}

std::optional<Reply> TakeScript(SimState& s, const std::string& function) {
    auto queued = s.queued.find(function);
    if (queued != s.queued.end() && !queued->second.empty()) {
        Reply r = queued->second.front();
        queued->second.pop_front();
        --s.queuedCount;
        NoteScriptsChanged(s);
        return r;
    }
    auto always = s.always.find(function);
    if (always != s.always.end()) {
        return always->second;
    }
    return std::nullopt;
}

// A host that serves for days must not grow the journal without end: past
// the limit the older half goes. Tests read journals far shorter than this.
constexpr std::size_t kJournalLimit = 100000;

void Record(SimState& s, std::string line) {
    if (!gJournaling.load()) {
        return;
    }
    if (s.journal.size() >= kJournalLimit) {
        s.journal.erase(s.journal.begin(), s.journal.begin() + kJournalLimit / 2);
    }
    s.journal.push_back(std::move(line));
}

std::string RecordName(SimState& s, const void* record) {
    auto it = s.names.find(record);
    if (it == s.names.end()) {
        it = s.names.emplace(record, s.nextName++).first;
        gNamed.store(true);
    }
    return "r" + std::to_string(it->second);
}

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

// Descriptors of the state files this thread read last. Opening and closing
// a file costs about twice a stat of its path on every call of a stand-in;
// a stat per read proves the descriptor still names the path's file, so a
// change by any process, by rename or in place, is seen by the next read.
class OpenFileCache {
public:
    OpenFileCache() = default;
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;
    ~OpenFileCache() {
        for (Entry& entry : entries_) {
            Drop(entry);
        }
    }

    // The kept descriptor of `path` when it is still the file `now` describes.
    int Find(const std::string& path, const struct stat& now) {
        for (Entry& entry : entries_) {
            if (entry.fd >= 0 && entry.path == path) {
                if (SameFile(entry.st, now)) {
                    return entry.fd;
                }
                Drop(entry);
            }
        }
        return -1;
    }

    void Keep(const std::string& path, int fd, const struct stat& st) {
        Entry& entry = entries_[next_];
        next_ = (next_ + 1) % kEntries;
        Drop(entry);
        entry.path = path;
        entry.fd = fd;
        entry.st = st;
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

// Blanks around keys, values and words of the state files.
constexpr char kLineBlanks[] = " \t\r";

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

// ---- scripted results ---------------------------------------------------------------

void Script(const std::string& function, const Reply& r) {
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    s.queued[function].push_back(r);
    ++s.queuedCount;
    NoteScriptsChanged(s);
}

void ScriptAlways(const std::string& function, const Reply& r) {
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    s.always[function] = r;
    NoteScriptsChanged(s);
}

void Reset() {
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    s.queued.clear();
    s.queuedCount = 0;
    s.always.clear();
    NoteScriptsChanged(s);
    s.journal.clear();
    ForgetNames(s);
}

// ---- journal ----------------------------------------------------------------------

std::vector<std::string> Journal() {
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.journal;
}

void ClearJournal() {
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    s.journal.clear();
    ForgetNames(s);
}

void SetJournaling(bool on) {
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    gJournaling.store(on);
}

// ---- invariants -----------------------------------------------------------------------

int LiveStatusRecords() {
    return CountLive();
}

int HeldSettingsLocks() {
    return gHeldSettingsLocks.load();
}

namespace internal {

namespace {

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

}  // namespace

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

std::string Call(const char* function, const std::string& args) {
    return std::string(function) + "(" + args + ")";
}

std::size_t CopyField(char* field, std::size_t size, std::string_view text) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
    return n;
}

void CopyScriptedText(char* field, std::size_t size, const std::string& text) {
    const std::size_t n = std::min(text.size(), size);
    std::memcpy(field, text.data(), n);
    if (n < size) {
        field[n] = '\0';
    }
}

std::string Resolved(std::string_view appliancePath) {
    if (const std::string* root = gRoot.load()) {
        return Join(*root, appliancePath);
    }
    return Join(Root(), appliancePath);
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

// ---- files ----------------------------------------------------------------------------

bool ReadFile(const std::string& path, std::string* text) {
    OpenFileCache* cache = ThisThreadsFiles();
    if (cache == nullptr) {
        return ReadOpened(path, text);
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
    if (const int fd = cache->Find(path, st); fd >= 0) {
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
    cache->Keep(path, fd, opened);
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

// ---- key=value files --------------------------------------------------------------------

namespace {

std::string_view TrimView(std::string_view text, std::string_view blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return std::string_view();
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A value that starts with a quote is quoted when the same quote closes it
// and only blanks follow; anything else is taken as written, blanks included,
// so that `key=yes ` reads back with its trailing blank.
std::string_view Unquote(std::string_view value) {
    if (value.empty() || (value[0] != '"' && value[0] != '\'')) {
        return value;
    }
    const std::size_t close = value.rfind(value[0]);
    if (close == 0 || !TrimView(value.substr(close + 1), kLineBlanks).empty()) {
        return value;
    }
    return value.substr(1, close - 1);
}

// The value of a key line whose first '=' is at `eq`. Only the blanks before
// the value were trimmed with the line; the value keeps what follows '=' up
// to the end of the raw line.
std::string_view ValueAfter(std::string_view raw, std::size_t eq) {
    const std::string_view value = raw.substr(eq + 1);
    const std::size_t start = value.find_first_not_of(" \t");
    if (start != std::string_view::npos && (value[start] == '"' || value[start] == '\'')) {
        const std::string_view quoted = value.substr(start);
        const std::string_view unquoted = Unquote(quoted);
        if (unquoted.size() != quoted.size()) {
            return unquoted;
        }
    }
    return value;
}

// One line of a key file (without its newline and the CR before it): its key
// and value, as views into the line. False for blank and comment lines and
// lines without '='. The one reading of the format, for lookups and rewrites.
bool ParseKeyLine(std::string_view raw, std::string_view* key, std::string_view* value) {
    const std::string_view body = TrimView(raw, kLineBlanks);
    const std::size_t eq = body.find('=');
    if (body.empty() || body[0] == '#' || eq == std::string_view::npos) {
        return false;
    }
    *key = TrimView(body.substr(0, eq), kLineBlanks);
    *value = ValueAfter(raw, raw.find('='));
    return true;
}

}  // namespace

std::vector<KeyLine> ParseKeyLines(const std::string& text) {
    std::vector<KeyLine> out;
    ForEachLine(text, [&](std::string_view raw) {
        KeyLine line;
        std::string_view key;
        std::string_view value;
        if (ParseKeyLine(raw, &key, &value)) {
            line.key = key;
            line.value = value;
        }
        line.raw = raw;
        out.push_back(std::move(line));
        return true;
    });
    return out;
}

bool FindKey(const std::vector<KeyLine>& lines, const std::string& key, std::string* value) {
    if (key.empty()) {
        return false;
    }
    for (const KeyLine& line : lines) {
        if (line.key == key) {
            *value = line.value;
            return true;
        }
    }
    return false;
}

bool FindKeyInText(std::string_view text, std::string_view key, std::string_view* value) {
    // A key that no line can have: ParseKeyLine trims keys, cuts them at the
    // first '=' and skips comment lines.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    if (key.empty() || key.find('=') != std::string_view::npos || key[0] == '#' ||
        blank(key.front()) || blank(key.back())) {
        return false;
    }
    // The line of `key` is the one that starts, after blanks, with the key
    // and then blanks and '=': that is checked on the line in place, and only
    // that line is read further.
    const auto blankAt = [&](std::string_view raw, std::size_t at) {
        return at < raw.size() && blank(raw[at]);
    };
    bool found = false;
    ForEachLine(text, [&](std::string_view raw) {
        std::size_t first = 0;
        while (blankAt(raw, first)) {
            ++first;
        }
        if (raw.size() - first <= key.size() || raw.compare(first, key.size(), key) != 0) {
            return true;
        }
        std::size_t eq = first + key.size();
        while (blankAt(raw, eq)) {
            ++eq;
        }
        if (eq == raw.size() || raw[eq] != '=') {
            return true;
        }
        // The key's own line, as ParseKeyLine reads it: its first '=' at eq.
        *value = ValueAfter(raw, eq);
        found = true;
        return false;
    });
    return found;
}

bool ReadKey(const std::string& path, std::string_view key, std::string* value) {
    std::string spare;
    std::string_view text;
    std::string_view found;
    if (!ReadFileView(path, &spare, &text) || !FindKeyInText(text, key, &found)) {
        return false;
    }
    value->assign(found);
    return true;
}

std::string FormatKeyLine(const std::string& key, const std::string& value) {
    return key + "=\"" + value + "\"";
}

bool UpdateKey(const std::string& path, const std::string& key, const std::string& value) {
    StateLock lock;
    if (!lock.held()) {
        return false;
    }
    std::string text;
    if (!ReadFile(path, &text)) {
        return false;
    }
    std::string out;
    bool replaced = false;
    for (const KeyLine& line : ParseKeyLines(text)) {
        if (!replaced && line.key == key) {
            out += FormatKeyLine(key, value);
            replaced = true;
        } else {
            out += line.raw;
        }
        out += '\n';
    }
    if (!replaced) {
        out += FormatKeyLine(key, value) + "\n";
    }
    return WriteFileAtomic(lock, path, out);
}

bool ParseInt(const std::string& text, long long* out, bool allowHex) {
    // strtoll alone would accept leading blanks and a '+'.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) {
        return false;
    }
    const bool hex =
        allowHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text.c_str() + 2 : text.c_str();
    if (hex && !std::isxdigit(static_cast<unsigned char>(*digits))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(digits, &end, hex ? 16 : 10);
    if (errno != 0 || end == digits || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

// ---- line lists -----------------------------------------------------------------------------

bool SplitWordLine(const std::string& raw, WordLine* out) {
    const std::string body = Trim(raw, kLineBlanks);
    if (body.empty() || body[0] == '#') {
        return false;
    }
    std::size_t gap = body.find_first_of(" \t");
    if (gap == std::string::npos) {
        *out = WordLine(body, std::string());
    } else {
        *out = WordLine(body.substr(0, gap), Trim(body.substr(gap), kLineBlanks));
    }
    return true;
}

bool ReadWordLines(const std::string& path, std::vector<WordLine>* lines) {
    std::string text;
    if (!ReadFile(path, &text)) {
        return false;
    }
    lines->clear();
    for (const std::string& raw : SplitLines(text)) {
        WordLine line;
        if (SplitWordLine(raw, &line)) {
            lines->push_back(std::move(line));
        }
    }
    return true;
}

bool ReadVolumes(std::vector<Volume>* volumes) {
    std::vector<WordLine> lines;
    if (!ReadWordLines(Resolved(kVolumesFile), &lines)) {
        return false;
    }
    volumes->clear();
    for (const WordLine& line : lines) {
        long long flags = 0;
        if (line.first[0] != '/' || !ParseInt(line.second, &flags, true) || flags < 0 ||
            flags > static_cast<long long>(UINT32_MAX)) {
            return false;
        }
        volumes->push_back(Volume{line.first, static_cast<unsigned long>(flags)});
    }
    return true;
}

// ---- scripts, journal, record tracking ---------------------------------------------------------

bool Observed() {
    return gJournaling.load() || gScripted.load();
}

std::optional<Reply> EnterObserved(const char* function, const std::string& line) {
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    Record(s, line);
    return TakeScript(s, function);
}

namespace {
constexpr const char kGetStatus[] = "zef_svr_get_status";
constexpr const char kPutStatus[] = "zef_svr_put_status";
}  // namespace

std::optional<Reply> EnterStatusFill(const void* record, std::size_t size) {
    if (record != nullptr) {
        MarkLive(record);
    }
    if (!Observed()) {
        return std::nullopt;
    }
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    std::string line = std::string(kGetStatus) + "(";
    if (record == nullptr) {
        line += "(null)";
    } else {
        line += RecordName(s, record);
    }
    line += record != nullptr && !AllZero(record, size) ? ", dirty)" : ")";
    Record(s, std::move(line));
    return TakeScript(s, kGetStatus);
}

std::optional<Reply> EnterStatusRelease(const void* record) {
    if (record != nullptr) {
        ForgetLive(record);
    }
    // A name given while the journal was on must still go with its record.
    if (!Observed() && !gNamed.load()) {
        return std::nullopt;
    }
    SimState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!Observed()) {
        s.names.erase(record);
        if (s.names.empty()) {
            gNamed.store(false);
        }
        return std::nullopt;
    }
    std::string line = std::string(kPutStatus) + "(";
    if (record == nullptr) {
        line += "(null)";
    } else {
        line += RecordName(s, record);
        // Forget the address: a later record at the same place is a new one.
        s.names.erase(record);
        if (s.names.empty()) {
            gNamed.store(false);
        }
    }
    line += ")";
    Record(s, std::move(line));
    return TakeScript(s, kPutStatus);
}

void NoteSettingsLockTaken() {
    gHeldSettingsLocks.fetch_add(1);
}

void NoteSettingsLockReleased() {
    gHeldSettingsLocks.fetch_sub(1);
}

std::string Text(const char* s) {
    return s == nullptr ? std::string("(null)") : std::string(s);
}

std::string BoundedText(const char* s, std::size_t size) {
    return s == nullptr ? std::string("(null)") : std::string(s, strnlen(s, size));
}

bool AllZero(const void* record, std::size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(record);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace internal
}  // namespace orvasim
