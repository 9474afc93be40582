// Sorting and paging of lists of JSON objects, run in one process beside two
// others: the operation's steps taken literally (copy, sort, page) and a floor
// that does only the work any paging must do. Every page of ours and of the
// floor is first checked against the literal steps' page; at the end a table
// gives the speed ratios and one the peak memory of a single call.

#include "bench/console_output.h"
#include "util/json_sort.h"

#include <malloc.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/value.h>

// ---------------------------------------------------------------------------
// Allocation accounting. The JSON library allocates its strings with malloc
// and its containers with operator new (which uses malloc), so counting at
// malloc sees every byte. The sanitizers bring their own allocator, so there
// the counting is left out.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEF_BENCH_COUNTS_MEMORY 0
#else
#define ZEF_BENCH_COUNTS_MEMORY 1
#endif

namespace {

// The counters are plain integers, so a measured call has to stay on one thread. Freeing a block
// that was allocated before arming would push live down without a matching addition.
struct AllocationCount {
    bool armed;
    long long live;
    long long peak;
};
AllocationCount gCount;  // zero-initialised, no constructor to run

}  // namespace

#if ZEF_BENCH_COUNTS_MEMORY
namespace {

// Counts the block's usable size, not the requested one, because Released can read the same figure
// back from the block alone. The peak therefore includes the allocator's rounding.
void Counted(void* block) {
    if (gCount.armed && block != nullptr) {
        gCount.live += static_cast<long long>(malloc_usable_size(block));
        gCount.peak = std::max(gCount.peak, gCount.live);
    }
}

// Must run before the block is handed back, since the size is read from the block itself.
void Released(void* block) {
    if (gCount.armed && block != nullptr) {
        gCount.live -= static_cast<long long>(malloc_usable_size(block));
    }
}

}  // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) noexcept {
    void* block = __libc_malloc(size);
    Counted(block);
    return block;
}

void free(void* block) noexcept {
    Released(block);
    __libc_free(block);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    void* block = __libc_calloc(count, size);
    Counted(block);
    return block;
}

// The old block is taken off first, because its size cannot be read once realloc has given it up.
// Growing a block from 100 to 200 usable bytes moves live from 100 to 0 to 200, so the peak sees
// 200. A null result with size 0 adds nothing back.
void* realloc(void* block, std::size_t size) noexcept {
    Released(block);
    void* moved = __libc_realloc(block, size);
    if (moved != nullptr) {
        Counted(moved);
    } else if (size != 0) {
        Counted(block);  // failed: the old block stays
    }
    return moved;
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    void* block = __libc_memalign(alignment, size);
    Counted(block);
    return block;
}

// Goes through the memalign above, which does the counting, so counting here as well would enter
// the block twice.
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    void* block = memalign(alignment, size);
    if (block == nullptr) {
        return 12;  // ENOMEM
    }
    *out = block;
    return 0;
}
}  // extern "C"
#endif

namespace {

using ORVA_ZEF::JsonCompare;
using ORVA_ZEF::JsonSorter;

constexpr std::size_t kSizes[] = {1000, 10000, 100000};
constexpr std::size_t kMemorySize = 100000;  // the list whose peak memory is shown
constexpr char kPageKey[] = "items";
constexpr char kIdMember[] = "id";
constexpr char kTotalMember[] = "total";
constexpr char kOffsetMember[] = "offset";

// ---------------------------------------------------------------------------
// The lists: objects of five members, in random order.

std::vector<Json::Value> MakeList(std::size_t entries) {
    // The fixed seed gives the same list on every run with the same standard library, so timings
    // of separate runs compare like with like.
    std::mt19937 random(20240611);
    std::vector<int> ids(entries);
    // The ids are a permutation of 0 to entries - 1. Mismatch relies on that when it uses an id as
    // an index.
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), random);
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Both bounds are inclusive: 0 to 51 reaches the 52 letters and stops short of the array's
    // terminating null.
    std::uniform_int_distribution<int> letter(0, 51);
    std::uniform_int_distribution<int> length(6, 10);
    std::uniform_int_distribution<unsigned> size(0, 1u << 30);
    std::uniform_real_distribution<double> ratio(0.0, 1.0);
    std::vector<Json::Value> list;
    list.reserve(entries);
    for (int id : ids) {
        Json::Value entry(Json::objectValue);
        entry[kIdMember] = id;
        std::string name(static_cast<std::size_t>(length(random)), 'a');
        for (char& c : name) {
            c = letters[letter(random)];
        }
        entry["name"] = name;
        entry["size"] = size(random);
        entry["shared"] = random() % 2 == 0;
        entry["ratio"] = ratio(random);
        list.push_back(std::move(entry));
    }
    return list;
}

// Builds a list on first request and keeps it. Map nodes do not move, so a returned reference
// stays valid when another size is added. Main asks for every size up front, or the building would
// fall into a timed or measured call.
const std::vector<Json::Value>& List(std::size_t entries) {
    static std::map<std::size_t, std::vector<Json::Value>> lists;
    auto found = lists.find(entries);
    if (found == lists.end()) {
        found = lists.emplace(entries, MakeList(entries)).first;
    }
    return found->second;
}

// ---------------------------------------------------------------------------
// The literal steps. std::sort is well-defined here because every entry's sort
// member has the same JSON type.

int ReferenceSortAndFilter(const JsonSorter& sorter, const JsonCompare& compare, Json::Value& out,
                           const std::string& key, const std::vector<Json::Value>& list, int offset,
                           int limit) {
    if (offset < 0 || limit < -1) {
        return -1;
    }
    // Copied before the limit is looked at, so even a count-only call pays for the whole list
    // here.
    std::vector<Json::Value> copy = list;
    // A count-only reply holds the full list size and has neither a page nor an offset member.
    if (limit == 0) {
        out[kTotalMember] = Json::Value(static_cast<Json::LargestUInt>(copy.size()));
        return 0;
    }
    if (!compare.GetSortBy().empty()) {
        std::sort(copy.begin(), copy.end(), sorter);
    }
    sorter.FilterJson(out[key], copy, offset, limit);
    // With a page, total is the number of entries on that page, unlike the count-only branch,
    // which gives the list's size.
    out[kTotalMember] = Json::Value(static_cast<Json::LargestUInt>(out[key].size()));
    out[kOffsetMember] = offset;
    return 0;
}

// ---------------------------------------------------------------------------
// The floor: the least work that a page of this list needs, for lists whose
// members are all texts or all integers. One read of each entry's member, kept
// as a folded 8-byte text prefix or an order-preserving number; a selection of
// the entries before the page with std::nth_element; the page picked and
// sorted with std::partial_sort (std::sort when it runs to the list's end); a
// copy of the page. Ties may come in any order.

constexpr int kPrefixBytes = sizeof(std::uint64_t);

// Both pointers borrow from the caller's list, so the list must stay alive and unchanged while the
// keys are in use.
struct FloorKey {
    std::uint64_t key;
    const char* rest;  // the text after the prefix, null when it ended inside
    const Json::Value* entry;
};

struct FloorLess {
    bool decreasing;
    bool operator()(const FloorKey& a, const FloorKey& b) const {
        if (a.key != b.key) {
            // Descending order swaps the operands instead of negating the result. Equal keys then
            // give false both ways, which the standard sorting algorithms require.
            return decreasing ? b.key < a.key : a.key < b.key;
        }
        // Equal keys without a rest are full ties. Integers never have one, and a text that ended
        // inside the prefix is padded with zero bytes, which no longer text has there, so equal
        // prefixes mean equal length too.
        if (a.rest == nullptr || b.rest == nullptr) {
            return false;
        }
        const int order = strcasecmp(a.rest, b.rest);
        return decreasing ? order > 0 : order < 0;
    }
};

// Turns the sort member into a number whose unsigned order is the wanted order, so most
// comparisons need no look at the text.
FloorKey MakeFloorKey(const Json::Value& entry, const std::string& name,
                      const unsigned char (&fold)[256]) {
    const Json::Value& member = entry[name];
    FloorKey made{0, nullptr, &entry};
    if (member.isString()) {
        const char* text = member.asCString();
        int length = 0;
        // The first character ends up in the highest byte, so comparing numbers compares texts
        // from the left, ignoring case. "Abcdef" packs to 0x616263646566, and the shift by 16
        // below makes it 0x6162636465660000, which sorts before "abcdefg" with its seventh byte
        // set.
        for (; length < kPrefixBytes && text[length] != '\0'; ++length) {
            made.key = (made.key << 8) | fold[static_cast<unsigned char>(text[length])];
        }
        made.key <<= 8 * (kPrefixBytes - length);
        // A text of exactly eight bytes gets a pointer to its terminating null, not a null
        // pointer, so it still compares as shorter than a ten-letter text with the same prefix.
        made.rest = length == kPrefixBytes ? text + kPrefixBytes : nullptr;
    } else {
        // Flipping the sign bit makes signed order match unsigned order: -1 becomes
        // 0x7FFFFFFFFFFFFFFF, 0 becomes 0x8000000000000000 and 1 follows directly after it.
        made.key = static_cast<std::uint64_t>(member.asLargestInt()) ^ (std::uint64_t{1} << 63);
    }
    return made;
}

int FloorSortAndFilter(const JsonCompare& compare, Json::Value& out, const std::string& key,
                       const std::vector<Json::Value>& list, int offset, int limit) {
    // The same argument check as in the literal steps, so the two statuses agree.
    if (offset < 0 || limit < -1) {
        return -1;
    }
    if (limit == 0) {
        out[kTotalMember] = Json::Value(static_cast<Json::LargestUInt>(list.size()));
        return 0;
    }
    unsigned char fold[256];
    // Folding through a table costs one lookup per character in the key loop instead of a library
    // call.
    for (int byte = 0; byte < 256; ++byte) {
        fold[byte] = static_cast<unsigned char>(std::tolower(byte));
    }
    const std::string name = compare.GetSortBy();
    std::vector<FloorKey> keys;
    keys.reserve(list.size());
    for (const Json::Value& entry : list) {
        keys.push_back(MakeFloorKey(entry, name, fold));
    }
    // An offset past the end is clamped: 200 into 100 entries gives first = end = 100, and the
    // page comes out empty.
    const std::size_t first = std::min(static_cast<std::size_t>(offset), keys.size());
    // The limit is clamped against what is left after the offset. With 1000 entries, offset 980
    // and limit 50, min(50, 20) puts the end at 1000.
    const std::size_t end =
        limit == -1 ? keys.size()
                    : first + std::min(static_cast<std::size_t>(limit), keys.size() - first);
    const FloorLess less{compare.GetSortDecreasing()};
    if (first < end) {
        // Moves the entries that belong before the page in front of first, in no particular order.
        // The sort below can then ignore them and work on the remainder alone.
        if (first > 0) {
            std::nth_element(keys.begin(), keys.begin() + first, keys.end(), less);
        }
        if (end == keys.size()) {
            std::sort(keys.begin() + first, keys.end(), less);
        } else {
            std::partial_sort(keys.begin() + first, keys.begin() + end, keys.end(), less);
        }
    }
    Json::Value page(Json::arrayValue);
    // Whole entries are copied only here, so the cost of copying follows the page size and not the
    // list size.
    for (std::size_t i = first; i < end; ++i) {
        page.append(*keys[i].entry);
    }
    // Read before the move below, after which page no longer holds the entries.
    const Json::LargestUInt total = page.size();
    out[key] = std::move(page);
    out[kTotalMember] = Json::Value(total);
    out[kOffsetMember] = offset;
    return 0;
}

// ---------------------------------------------------------------------------
// Cases.

enum class Path { kReference, kFloor, kOurs };
constexpr Path kPaths[] = {Path::kReference, Path::kFloor, Path::kOurs};

// These words end each benchmark's name, so they are also part of the key by which PrintRatios
// finds a time.
const char* PathName(Path path) {
    switch (path) {
        case Path::kReference:
            return "reference";
        case Path::kFloor:
            return "floor";
        case Path::kOurs:
            break;
    }
    return "optimised";
}

enum class Shape { kFirst50, kMiddle50, kWhole, kCount };

struct PageShape {
    Shape shape;
    const char* label;
    double speedUp;  // least speed-up over the literal steps, on the largest list
};

const PageShape kPages[] = {
    {Shape::kFirst50, "50 at 0", 20.0},
    {Shape::kMiddle50, "50 at n/2", 3.0},
    {Shape::kWhole, "whole list", 2.0},
    {Shape::kCount, "limit 0", 1000.0},
};
const char* const kKeys[] = {"name", "id"};
const bool kDirections[] = {false, true};

// Most time ours may take, as a multiple of the floor's.
double FloorGoal(std::size_t entries) {
    // With a floor of 4.00 ms, ours may take 5.00 ms on a list of 100000 entries; the smaller
    // lists allow 1.5 times their floor.
    return entries >= 100000 ? 1.25 : 1.5;
}

// One list size, sort member, direction and page. The offset and limit are derived from the shape,
// so the three paths are asked for the same page.
struct Case {
    std::size_t entries;
    std::string key;
    bool decreasing;
    PageShape page;

    int Offset() const {
        // The middle page starts at entry 500 of 1000 or 50000 of 100000. The other shapes start
        // at 0.
        return page.shape == Shape::kMiddle50 ? static_cast<int>(entries / 2) : 0;
    }
    // -1 asks for everything up to the list's end, and 0 for the count alone.
    int Limit() const {
        switch (page.shape) {
            case Shape::kWhole:
                return -1;
            case Shape::kCount:
                return 0;
            case Shape::kFirst50:
            case Shape::kMiddle50:
                break;
        }
        return 50;
    }
    // Links the runs to the tables: main registers under this name and PrintRatios looks times up
    // by it, so both must build it here. An example is "1000/name/desc/50 at 0/floor".
    std::string Name(Path path) const {
        return std::to_string(entries) + "/" + key + (decreasing ? "/desc/" : "/asc/") +
               page.label + "/" + PathName(path);
    }
};

// Gives 3 sizes x 2 members x 2 directions x 4 pages = 48 cases; with three paths each, main
// registers 144 benchmarks.
std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (std::size_t entries : kSizes) {
        for (const char* key : kKeys) {
            for (bool decreasing : kDirections) {
                for (const PageShape& page : kPages) {
                    cases.push_back({entries, key, decreasing, page});
                }
            }
        }
    }
    return cases;
}

// Callers keep the result in a local declared before the sorter built from it, so the comparator
// outlives the sorter.
JsonCompare ComparatorFor(const Case& c) {
    JsonCompare compare;
    compare.SetSortBy(c.key);
    compare.SetSortDecreasing(c.decreasing);
    return compare;
}

// Gives the three paths the same list, offset and limit. The list comes from the cache, so once
// main has built it, this adds only a map lookup to the timed work.
int Call(Path path, const Case& c, const JsonCompare& compare, const JsonSorter& sorter,
         Json::Value& out) {
    const std::vector<Json::Value>& list = List(c.entries);
    switch (path) {
        case Path::kReference:
            return ReferenceSortAndFilter(sorter, compare, out, kPageKey, list, c.Offset(),
                                          c.Limit());
        case Path::kFloor:
            return FloorSortAndFilter(compare, out, kPageKey, list, c.Offset(), c.Limit());
        case Path::kOurs:
            break;
    }
    return sorter.SortAndFilterJsonByKey(out, kPageKey, list, c.Offset(), c.Limit());
}

// Empty when the path's reply equals the literal steps' reply: same members,
// same counts, and a page that matches position by position by sort member
// (ties may come in any order) and holds whole, distinct entries of the list.
std::string Mismatch(const Case& c, Path path) {
    const std::vector<Json::Value>& list = List(c.entries);
    const JsonCompare compare = ComparatorFor(c);
    const JsonSorter sorter(compare);
    Json::Value expected;
    Json::Value actual;
    const int expectedStatus = Call(Path::kReference, c, compare, sorter, expected);
    const int actualStatus = Call(path, c, compare, sorter, actual);
    if (expectedStatus != actualStatus) {
        return "status differs";
    }
    // The names must be compared first: operator[] on a non-const value inserts a null member when
    // the name is absent. For a count-only reply both sides gain a null offset in this way and
    // still compare equal.
    if (expected.getMemberNames() != actual.getMemberNames() ||
        expected[kTotalMember] != actual[kTotalMember] ||
        expected[kOffsetMember] != actual[kOffsetMember]) {
        return "reply members differ";
    }
    // A count-only reply has no page, so its status, members and total are all there is to check.
    if (!expected.isMember(kPageKey)) {
        return "";
    }
    const Json::Value& want = expected[kPageKey];
    const Json::Value& got = actual[kPageKey];
    if (want.size() != got.size()) {
        return "page sizes differ";
    }
    // Finds the original entry for an id directly. Each slot gets filled because the ids run from
    // 0 to the list's size - 1 without gaps.
    std::vector<const Json::Value*> byId(list.size());
    for (const Json::Value& entry : list) {
        byId[entry[kIdMember].asUInt()] = &entry;
    }
    std::vector<bool> seen(list.size());
    for (Json::ArrayIndex i = 0; i < got.size(); ++i) {
        // Neither entry sorting before the other means they tie on the sort member, which is all
        // that this position requires.
        if (compare.Compare(got[i], want[i]) || compare.Compare(want[i], got[i])) {
            return "page differs at position " + std::to_string(i);
        }
        const Json::UInt id = got[i][kIdMember].asUInt();
        // The range test has to come first, as it guards both lookups after it. The seen flag
        // catches an entry returned twice, and the full comparison catches one whose other members
        // were changed.
        if (id >= list.size() || seen[id] || *byId[id] != got[i]) {
            return "page entry " + std::to_string(i) + " is not a distinct list entry";
        }
        seen[id] = true;
    }
    return "";
}

void RunCase(benchmark::State& state, const Case& c, Path path) {
    const JsonCompare compare = ComparatorFor(c);
    const JsonSorter sorter(compare);
    // The check runs before the timing loop, so its cost stays out of the figures. The reference
    // is what the others are compared with, so it is not checked against itself.
    if (path != Path::kReference) {
        const std::string problem = Mismatch(c, path);
        if (!problem.empty()) {
            const std::string message = "PAGE MISMATCH against the literal steps: " + problem;
            // Marks the run as failed and needs the return after it, so the loop does not run.
            // SummaryReporter then collects the message, and main exits with 1.
            state.SkipWithError(message.c_str());
            return;
        }
    }
    for (auto _ : state) {
        // A new reply for each iteration, so no call finds members left by the one before.
        // Building and destroying it is part of the timed work on all three paths.
        Json::Value out;
        const int status = Call(path, c, compare, sorter, out);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(out);
    }
}

// Keeps each run's time per iteration (the median when repeated) for the
// summary, and which runs failed.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    using benchmark::ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            // A failed run gets no time, so PrintRatios finds nothing for it and drops that case's
            // row.
            if (run.error_occurred) {
                failed_.push_back(name + ": " + run.error_message);
                continue;
            }
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Without a median, the latest plain run stands. Once a median is stored, only another
            // median replaces it, so a plain run reported later cannot overwrite it.
            if (median || (run.run_type == Run::RT_Iteration && !haveMedian_[name])) {
                // The adjusted time is in the run's own unit, and the division turns it into
                // seconds: 1500 us / 1e6 = 0.0015.
                seconds_[name] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
                haveMedian_[name] = haveMedian_[name] || median;
            }
        }
    }
    const std::map<std::string, double>& Seconds() const { return seconds_; }
    const std::vector<std::string>& Failed() const { return failed_; }

private:
    std::map<std::string, double> seconds_;
    std::map<std::string, bool> haveMedian_;
    std::vector<std::string> failed_;
};

// Picks the unit by size: 0.00234 s prints as "2.34 ms", 0.0000052 s as "5.20 us" and 0.0000005 s
// as "500.0 ns".
std::string Duration(double seconds) {
    char text[32];
    if (seconds >= 1e-3) {
        std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    } else if (seconds >= 1e-6) {
        std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9);
    }
    return text;
}

// Returns the number of goals missed. The speed-up goals over the literal
// steps hold for the largest list; the floor goals for every size.
int PrintRatios(const std::vector<Case>& cases, const SummaryReporter& reporter) {
    int missed = 0;
    // Takes the last element as the largest, so kSizes has to stay in ascending order.
    const std::size_t largest = kSizes[sizeof kSizes / sizeof kSizes[0] - 1];
    std::printf(
        "\nSpeed: literal steps (copy, sort, page) / ours = speed-up; ours / floor = overhead\n");
    std::printf("%-7s %-5s %-5s %-11s %11s %11s %11s %9s %7s %9s %7s  %s\n", "entries", "key",
                "dir", "page", "literal", "floor", "ours", "speed-up", "goal", "vs floor", "goal",
                "result");
    for (const Case& c : cases) {
        const auto& seconds = reporter.Seconds();
        const auto reference = seconds.find(c.Name(Path::kReference));
        const auto floor = seconds.find(c.Name(Path::kFloor));
        const auto ours = seconds.find(c.Name(Path::kOurs));
        // A path that was filtered out or failed has no time. The row is then left out and does
        // not count as a missed goal.
        if (reference == seconds.end() || floor == seconds.end() || ours == seconds.end()) {
            continue;
        }
        const double speedUp = reference->second / ours->second;
        const double overFloor = ours->second / floor->second;
        const bool speedGoal = c.entries == largest;
        // For the first page of 100000 entries, 60 ms literal, 2 ms ours and 1.8 ms floor give a
        // speed-up of 30 against 20 and an overhead of 1.11 against 1.25, so the goal is met.
        // Smaller lists are held to the overhead alone.
        const bool met =
            (!speedGoal || speedUp >= c.page.speedUp) && overFloor <= FloorGoal(c.entries);
        missed += met ? 0 : 1;
        char speedGoalText[16] = "-";
        if (speedGoal) {
            std::snprintf(speedGoalText, sizeof speedGoalText, "%.0fx", c.page.speedUp);
        }
        std::printf("%-7zu %-5s %-5s %-11s %11s %11s %11s %8.1fx %7s %8.2fx %6.2fx  %s\n",
                    c.entries, c.key.c_str(), c.decreasing ? "desc" : "asc", c.page.label,
                    Duration(reference->second).c_str(), Duration(floor->second).c_str(),
                    Duration(ours->second).c_str(), speedUp, speedGoalText, overFloor,
                    FloorGoal(c.entries), met ? "met" : "NOT MET");
    }
    return missed;
}

struct PeakUse {
    long long peak;  // most bytes held at once during the call
    long long kept;  // bytes still held by the reply afterwards: the page
};

// Runs one call with counting switched on. Everything the call only borrows, such as the list, the
// comparator and the sorter, must exist beforehand, or its memory would be charged to the call.
template <class Run>
PeakUse Measure(const Run& run) {
    Json::Value out;
    gCount = AllocationCount{true, 0, 0};
    run(out);
    // Read while the reply is still alive, so live is what the reply holds. Counting is switched
    // off before the reply is destroyed.
    const PeakUse use{gCount.peak, gCount.live};
    gCount.armed = false;
    return use;
}

// Returns the number of goals missed.
int PrintMemory(const std::vector<Case>& cases) {
    // Without the counting allocator the figures would all stay zero and every goal would seem
    // met, so no table is printed.
    if (!ZEF_BENCH_COUNTS_MEMORY) {
        std::printf("\nMemory: not counted in a sanitizer build\n");
        return 0;
    }
    int missed = 0;
    const long long slots = static_cast<long long>(kMemorySize * sizeof(void*));
    std::printf(
        "\nMemory beyond the list, one call (budget for a 50-entry page: %zu entries x %zu "
        "bytes + the page)\n",
        kMemorySize, sizeof(void*));
    std::printf("%-6s %-5s %-12s %14s %12s %14s %16s  %s\n", "key", "dir", "page", "optimised peak",
                "page bytes", "budget", "reference peak", "result");
    for (const Case& c : cases) {
        // Only the list of kMemorySize entries is measured, so that size must also be in kSizes or
        // the table has no rows. Count-only calls have no page to budget for.
        if (c.entries != kMemorySize || c.Limit() == 0) {
            continue;
        }
        const JsonCompare compare = ComparatorFor(c);
        const JsonSorter sorter(compare);
        const PeakUse optimised =
            Measure([&](Json::Value& out) { Call(Path::kOurs, c, compare, sorter, out); });
        const PeakUse reference =
            Measure([&](Json::Value& out) { Call(Path::kReference, c, compare, sorter, out); });
        // One pointer per entry plus the page itself: with 8-byte pointers and a reply holding
        // 30000 bytes, 800000 + 30000 = 830000.
        const long long budget = slots + optimised.kept;
        // Only the first 50-entry page can miss a goal. The other rows are compared with the
        // budget for information and leave the exit status alone.
        const bool goal = c.page.shape == Shape::kFirst50;
        const bool met = optimised.peak <= budget;
        missed += goal && !met ? 1 : 0;
        std::printf("%-6s %-5s %-12s %14lld %12lld %14lld %16lld  %s\n", c.key.c_str(),
                    c.decreasing ? "desc" : "asc", c.page.label, optimised.peak, optimised.kept,
                    budget, reference.peak,
                    goal ? (met ? "met" : "NOT MET") : (met ? "(within)" : "(above, no goal)"));
    }
    return missed;
}

}  // namespace

int main(int argc, char** argv) {
    const benchmark::ConsoleReporter::OutputOptions output = zefbench::ConsoleOutput(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    for (std::size_t entries : kSizes) {
        // Also needed by PrintMemory, where a list built during a measured call would count
        // towards its peak.
        List(entries);  // build the lists before any timing
    }

    const std::vector<Case> cases = AllCases();
    for (const Case& c : cases) {
        for (Path path : kPaths) {
            benchmark::RegisterBenchmark(c.Name(path).c_str(), RunCase, c, path)
                ->Unit(benchmark::kMicrosecond);
        }
    }

    SummaryReporter reporter(output);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    int missed = PrintRatios(cases, reporter);
    // Makes its own calls outside the benchmark library, so this table does not depend on which
    // benchmarks were selected to run.
    missed += PrintMemory(cases);
    for (const std::string& failure : reporter.Failed()) {
        std::printf("FAILED %s\n", failure.c_str());
    }
    // Failures take precedence over goals: 1 means a run failed, 2 that a goal was missed and 0
    // that neither happened. The tables are already printed by then.
    if (!reporter.Failed().empty()) {
        return 1;
    }
    std::printf("\n%s\n", missed == 0 ? "All goals met." : "Some goals were NOT met.");
    return missed == 0 ? 0 : 2;
}
