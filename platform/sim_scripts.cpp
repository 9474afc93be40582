// The process-wide scripts and journal, and the tracking of live status
// records and held settings locks.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/orvasim.h"
#include "platform/sim_internal.h"

namespace orvasim {
namespace internal {

SimState& State() {
    static SimState* state = new SimState;
    return *state;
}

}  // namespace internal

namespace {

using internal::SimState;
using internal::State;

// The calls of a serving host run on many threads at once, most with
// journaling off and nothing scripted: these flags let such a call pass
// without the shared mutex. Each is changed only under SimState::mu, so a
// call that reads one is ordered before or after the change as a whole.
std::atomic<bool> gJournaling{true};
std::atomic<bool> gScripted{false};  // some reply queued or standing
std::atomic<bool> gNamed{false};     // some record holds a journal name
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

}  // namespace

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
