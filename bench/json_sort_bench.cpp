// Sorting and paging of a long list of JSON objects, against a plain
// copy-sort-page reference run in the same process. Every optimised page is
// first checked against the reference's page; at the end a table gives the
// speed ratios and one gives the peak memory of a single call.

#include "bench/console_output.h"
#include "util/json_sort.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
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

struct AllocationCount {
    bool armed;
    long long live;
    long long peak;
};
AllocationCount gCount;  // zero-initialised, no constructor to run

}  // namespace

#if ZEF_BENCH_COUNTS_MEMORY
namespace {

void Counted(void* block) {
    if (gCount.armed && block != nullptr) {
        gCount.live += static_cast<long long>(malloc_usable_size(block));
        gCount.peak = std::max(gCount.peak, gCount.live);
    }
}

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

constexpr std::size_t kEntries = 100000;
constexpr char kPageKey[] = "items";
constexpr char kIdMember[] = "id";

// ---------------------------------------------------------------------------
// The list: objects of five members, in random order.

std::vector<Json::Value> MakeList() {
    std::mt19937 random(20240611);
    std::vector<int> ids(kEntries);
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), random);
    const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::uniform_int_distribution<int> letter(0, 51);
    std::uniform_int_distribution<int> length(6, 10);
    std::uniform_int_distribution<unsigned> size(0, 1u << 30);
    std::uniform_real_distribution<double> ratio(0.0, 1.0);
    std::vector<Json::Value> list;
    list.reserve(kEntries);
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

const std::vector<Json::Value>& List() {
    static const std::vector<Json::Value> list = MakeList();
    return list;
}

// ---------------------------------------------------------------------------
// The reference: the operation's steps taken literally. std::sort is
// well-defined here because every entry's sort member has the same JSON type.

int ReferenceSortAndFilter(const JsonSorter& sorter, const JsonCompare& compare, Json::Value& out,
                           const std::string& key, const std::vector<Json::Value>& list, int offset,
                           int limit) {
    if (offset < 0 || limit < -1) {
        return -1;
    }
    std::vector<Json::Value> copy = list;
    if (limit == 0) {
        out["total"] = Json::Value(static_cast<Json::LargestUInt>(copy.size()));
        return 0;
    }
    if (!compare.GetSortBy().empty()) {
        std::sort(copy.begin(), copy.end(), sorter);
    }
    sorter.FilterJson(out[key], copy, offset, limit);
    out["total"] = Json::Value(static_cast<Json::LargestUInt>(out[key].size()));
    out["offset"] = offset;
    return 0;
}

// ---------------------------------------------------------------------------
// Cases.

struct PageShape {
    const char* label;
    int offset;
    int limit;
    double goal;  // least speed-up expected
};

const PageShape kPages[] = {
    {"50 at 0", 0, 50, 20.0},
    {"50 at 50000", 50000, 50, 3.0},
    {"whole list", 0, -1, 2.0},
    {"limit 0", 0, 0, 1000.0},
};
const char* const kKeys[] = {"name", "id"};
const bool kDirections[] = {false, true};

struct Case {
    std::string key;
    bool decreasing;
    PageShape page;

    std::string Name(bool reference) const {
        return key + (decreasing ? "/desc/" : "/asc/") + page.label +
               (reference ? "/reference" : "/optimised");
    }
};

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (const char* key : kKeys) {
        for (bool decreasing : kDirections) {
            for (const PageShape& page : kPages) {
                cases.push_back({key, decreasing, page});
            }
        }
    }
    return cases;
}

JsonCompare ComparatorFor(const Case& c) {
    JsonCompare compare;
    compare.SetSortBy(c.key);
    compare.SetSortDecreasing(c.decreasing);
    return compare;
}

// Empty when the optimised reply equals the reference's: same members, same
// counts, and a page that matches position by position by sort member (ties
// may come in any order) and holds whole, distinct entries of the list.
std::string Mismatch(const Case& c) {
    const std::vector<Json::Value>& list = List();
    const JsonCompare compare = ComparatorFor(c);
    const JsonSorter sorter(compare);
    Json::Value expected;
    Json::Value actual;
    const int expectedStatus = ReferenceSortAndFilter(sorter, compare, expected, kPageKey, list,
                                                      c.page.offset, c.page.limit);
    const int actualStatus =
        sorter.SortAndFilterJsonByKey(actual, kPageKey, list, c.page.offset, c.page.limit);
    if (expectedStatus != actualStatus) {
        return "status differs";
    }
    if (expected.getMemberNames() != actual.getMemberNames() ||
        expected["total"] != actual["total"] || expected["offset"] != actual["offset"]) {
        return "reply members differ";
    }
    if (!expected.isMember(kPageKey)) {
        return "";
    }
    const Json::Value& want = expected[kPageKey];
    const Json::Value& got = actual[kPageKey];
    if (want.size() != got.size()) {
        return "page sizes differ";
    }
    std::vector<const Json::Value*> byId(list.size());
    for (const Json::Value& entry : list) {
        byId[entry[kIdMember].asUInt()] = &entry;
    }
    std::vector<bool> seen(list.size());
    for (Json::ArrayIndex i = 0; i < got.size(); ++i) {
        if (compare.Compare(got[i], want[i]) || compare.Compare(want[i], got[i])) {
            return "page differs at position " + std::to_string(i);
        }
        const Json::UInt id = got[i][kIdMember].asUInt();
        if (id >= list.size() || seen[id] || *byId[id] != got[i]) {
            return "page entry " + std::to_string(i) + " is not a distinct list entry";
        }
        seen[id] = true;
    }
    return "";
}

void RunCase(benchmark::State& state, const Case& c, bool reference) {
    const std::vector<Json::Value>& list = List();
    const JsonCompare compare = ComparatorFor(c);
    const JsonSorter sorter(compare);
    if (!reference) {
        const std::string problem = Mismatch(c);
        if (!problem.empty()) {
            const std::string message = "PAGE MISMATCH against the reference: " + problem;
            state.SkipWithError(message.c_str());
            return;
        }
    }
    for (auto _ : state) {
        Json::Value out;
        const int status = reference ? ReferenceSortAndFilter(sorter, compare, out, kPageKey, list,
                                                              c.page.offset, c.page.limit)
                                     : sorter.SortAndFilterJsonByKey(out, kPageKey, list,
                                                                     c.page.offset, c.page.limit);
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
            if (run.error_occurred) {
                failed_.push_back(name + ": " + run.error_message);
                continue;
            }
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && !haveMedian_[name])) {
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

// Returns the number of goals missed.
int PrintRatios(const std::vector<Case>& cases, const SummaryReporter& reporter) {
    int missed = 0;
    std::printf("\nSpeed: reference (copy, sort, page) against the optimised call, %zu entries\n",
                kEntries);
    std::printf("%-6s %-5s %-12s %12s %12s %10s %8s  %s\n", "key", "dir", "page", "reference",
                "optimised", "ratio", "goal", "result");
    for (const Case& c : cases) {
        const auto reference = reporter.Seconds().find(c.Name(true));
        const auto optimised = reporter.Seconds().find(c.Name(false));
        if (reference == reporter.Seconds().end() || optimised == reporter.Seconds().end()) {
            continue;
        }
        const double ratio = reference->second / optimised->second;
        const bool met = ratio >= c.page.goal;
        missed += met ? 0 : 1;
        std::printf("%-6s %-5s %-12s %12s %12s %9.1fx %7.0fx  %s\n", c.key.c_str(),
                    c.decreasing ? "desc" : "asc", c.page.label,
                    Duration(reference->second).c_str(), Duration(optimised->second).c_str(), ratio,
                    c.page.goal, met ? "met" : "NOT MET");
    }
    return missed;
}

struct PeakUse {
    long long peak;  // most bytes held at once during the call
    long long kept;  // bytes still held by the reply afterwards: the page
};

template <class Call>
PeakUse Measure(const Call& call) {
    Json::Value out;
    gCount = AllocationCount{true, 0, 0};
    call(out);
    const PeakUse use{gCount.peak, gCount.live};
    gCount.armed = false;
    return use;
}

// Returns the number of goals missed.
int PrintMemory(const std::vector<Case>& cases) {
    if (!ZEF_BENCH_COUNTS_MEMORY) {
        std::printf("\nMemory: not counted in a sanitizer build\n");
        return 0;
    }
    int missed = 0;
    const std::vector<Json::Value>& list = List();
    const long long slots = static_cast<long long>(list.size() * sizeof(void*));
    std::printf(
        "\nMemory beyond the list, one call (budget for a 50-entry page: %zu entries x %zu "
        "bytes + the page)\n",
        list.size(), sizeof(void*));
    std::printf("%-6s %-5s %-12s %14s %12s %14s %16s  %s\n", "key", "dir", "page", "optimised peak",
                "page bytes", "budget", "reference peak", "result");
    for (const Case& c : cases) {
        if (c.page.limit == 0) {
            continue;
        }
        const JsonCompare compare = ComparatorFor(c);
        const JsonSorter sorter(compare);
        const PeakUse optimised = Measure([&](Json::Value& out) {
            sorter.SortAndFilterJsonByKey(out, kPageKey, list, c.page.offset, c.page.limit);
        });
        const PeakUse reference = Measure([&](Json::Value& out) {
            ReferenceSortAndFilter(sorter, compare, out, kPageKey, list, c.page.offset,
                                   c.page.limit);
        });
        const long long budget = slots + optimised.kept;
        const bool goal = c.page.limit == 50 && c.page.offset == 0;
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
    List();  // build the list before any timing

    const std::vector<Case> cases = AllCases();
    for (const Case& c : cases) {
        for (bool reference : {true, false}) {
            benchmark::RegisterBenchmark(c.Name(reference).c_str(), RunCase, c, reference)
                ->Unit(benchmark::kMicrosecond);
        }
    }

    SummaryReporter reporter(output);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    int missed = PrintRatios(cases, reporter);
    missed += PrintMemory(cases);
    for (const std::string& failure : reporter.Failed()) {
        std::printf("FAILED %s\n", failure.c_str());
    }
    if (!reporter.Failed().empty()) {
        return 1;
    }
    std::printf("\n%s\n", missed == 0 ? "All goals met." : "Some goals were NOT met.");
    return missed == 0 ? 0 : 2;
}
