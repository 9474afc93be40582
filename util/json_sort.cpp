#include "util/json_sort.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <typeinfo>
#include <utility>
#include <vector>

#include <json/value.h>

namespace ORVA_ZEF {

namespace {

constexpr int kWholeList = -1;
constexpr char kTotalMember[] = "total";
constexpr char kOffsetMember[] = "offset";

bool ValidPage(int offset, int limit) {
    return offset >= 0 && limit >= kWholeList;
}

// One past the last index of the page. Worked in size_t so that an offset and
// limit whose sum exceeds INT_MAX simply mean "to the end".
std::size_t PageEnd(std::size_t size, std::size_t first, int limit) {
    if (limit == kWholeList || static_cast<std::size_t>(limit) >= size - first) {
        return size;
    }
    return first + static_cast<std::size_t>(limit);
}

// Never null for a string value, so it is safe to hand to strcasecmp; it stops
// at the first NUL exactly as asString().c_str() would.
const char* Text(const Json::Value& value) {
    const char* text = value.asCString();
    return text != nullptr ? text : "";
}

// The ordering rule on the two sort members. Only the first member's type picks
// the text branch; a non-string second member is converted by the JSON
// library (which may refuse with an exception for arrays and objects).
bool MemberBefore(const Json::Value& first, const Json::Value& second, bool decreasing) {
    if (first.isString()) {
        const int order = second.isString()
                              ? strcasecmp(Text(first), Text(second))
                              : strcasecmp(first.asString().c_str(), second.asString().c_str());
        return decreasing ? order > 0 : order < 0;
    }
    // "first above second" is first > second, i.e. second < first.
    return decreasing ? second < first : first < second;
}

// A list entry with its sort member, looked up once per call rather than in
// every comparison. Members of the common scalar types also carry their value
// (for text: the first bytes folded as strcasecmp folds them), so that most
// comparisons between two members of one type read no JSON value at all.
enum class KeyKind : unsigned char { kOther, kText, kInt, kUInt, kReal };

struct KeyedEntry {
    const Json::Value* entry;
    const Json::Value* member;
    union {
        std::uint64_t prefix;  // big-endian, zero-padded after the text's end
        Json::LargestInt integer;
        Json::LargestUInt unsignedInteger;
        double real;
    } key;
    KeyKind kind;
};

constexpr int kPrefixBytes = sizeof(std::uint64_t);
constexpr int kByteValues = 256;

// Bytes folded with the table strcasecmp uses (the current locale's), taken
// once per call, so that unequal prefixes order exactly as strcasecmp would.
// A NUL ends the text and never results from folding another byte.
struct FoldTable {
    unsigned char folded[kByteValues];

    FoldTable() {
        for (int byte = 0; byte < kByteValues; ++byte) {
            folded[byte] = static_cast<unsigned char>(std::tolower(byte));
        }
    }

    std::uint64_t Prefix(const char* text) const {
        std::uint64_t prefix = 0;
        int i = 0;
        for (; i < kPrefixBytes && text[i] != '\0'; ++i) {
            prefix = (prefix << 8) | folded[static_cast<unsigned char>(text[i])];
        }
        for (; i < kPrefixBytes; ++i) {
            prefix <<= 8;
        }
        return prefix;
    }
};

KeyedEntry MakeKeyed(const Json::Value& entry, const std::string& name, const FoldTable& fold) {
    KeyedEntry keyed;
    keyed.entry = &entry;
    keyed.member = &entry[name];
    keyed.key.prefix = 0;
    switch (keyed.member->type()) {
        case Json::stringValue:
            keyed.kind = KeyKind::kText;
            keyed.key.prefix = fold.Prefix(Text(*keyed.member));
            break;
        case Json::intValue:
            keyed.kind = KeyKind::kInt;
            keyed.key.integer = keyed.member->asLargestInt();
            break;
        case Json::uintValue:
            keyed.kind = KeyKind::kUInt;
            keyed.key.unsignedInteger = keyed.member->asLargestUInt();
            break;
        case Json::realValue:
            keyed.kind = KeyKind::kReal;
            keyed.key.real = keyed.member->asDouble();
            break;
        default:
            keyed.kind = KeyKind::kOther;
            break;
    }
    return keyed;
}

// Where the first of two entries goes against the second: negative before it,
// positive after it, 0 when they compare equal.
template <class T>
int Order(T first, T second) {
    return first < second ? -1 : (second < first ? 1 : 0);
}

// Entries that compare equal keep the list's order, in either direction: the
// list's position breaks the tie. That makes the ordering a strict total one
// whenever the rule itself is consistent, so every page is a slice of the one
// stable order of the whole list, however the slices are selected.
template <class Slot>
bool TieBreak(int order, const Slot& first, const Slot& second) {
    return order < 0 || (order == 0 && first < second);
}

// MemberBefore on the carried values where both members have the same scalar
// type (the JSON library compares such values directly), MemberBefore itself,
// asked in both directions as the virtual path asks, otherwise.
struct KeyedLess {
    bool decreasing;

    static int AscendingOrder(const KeyedEntry& a, const KeyedEntry& b) {
        switch (a.kind) {
            case KeyKind::kText:
                if (a.key.prefix != b.key.prefix) {
                    return Order(a.key.prefix, b.key.prefix);
                }
                if ((a.key.prefix & 0xFF) == 0) {
                    return 0;  // both texts ended inside the prefix, equal
                }
                return Order(
                    strcasecmp(Text(*a.member) + kPrefixBytes, Text(*b.member) + kPrefixBytes), 0);
            case KeyKind::kInt:
                return Order(a.key.integer, b.key.integer);
            case KeyKind::kUInt:
                return Order(a.key.unsignedInteger, b.key.unsignedInteger);
            case KeyKind::kReal:
                return Order(a.key.real, b.key.real);
            case KeyKind::kOther:
                break;
        }
        return 0;
    }

    bool operator()(const KeyedEntry& a, const KeyedEntry& b) const {
        int order = 0;
        if (a.kind == b.kind && a.kind != KeyKind::kOther) {
            order = decreasing ? -AscendingOrder(a, b) : AscendingOrder(a, b);
        } else if (MemberBefore(*a.member, *b.member, decreasing)) {
            order = -1;
        } else if (MemberBefore(*b.member, *a.member, decreasing)) {
            order = 1;
        }
        return TieBreak(order, a.entry, b.entry);
    }
};

struct KeyedMaker {
    const std::string& name;
    const FoldTable& fold;
    KeyedEntry operator()(const Json::Value& entry) const { return MakeKeyed(entry, name, fold); }
};

// For comparators of a derived class, whose Compare may look at anything.
struct VirtualLess {
    const JsonSorter& sorter;
    bool operator()(const Json::Value* a, const Json::Value* b) const {
        const int order = sorter(*a, *b) ? -1 : (sorter(*b, *a) ? 1 : 0);
        return TieBreak(order, a, b);
    }
};

struct PointerMaker {
    const Json::Value* operator()(const Json::Value& entry) const { return &entry; }
};

const Json::Value& EntryOf(const KeyedEntry& slot) {
    return *slot.entry;
}
const Json::Value& EntryOf(const Json::Value* slot) {
    return *slot;
}

// The sorting below never uses the comparator's answers to compute an index:
// every loop is bounded by sizes alone. A comparator that is not a strict weak
// ordering (mixed member types) can therefore only give an odd order, never an
// access outside the range or more than O(n log n) comparisons.

// Max-heap sift-down, at most 2*log2(size) comparisons.
template <class Slot, class Less>
void SiftDown(Slot* heap, std::size_t size, std::size_t hole, const Less& less) {
    for (;;) {
        std::size_t child = 2 * hole + 1;
        if (child >= size) {
            return;
        }
        if (child + 1 < size && less(heap[child], heap[child + 1])) {
            ++child;
        }
        if (!less(heap[hole], heap[child])) {
            return;
        }
        std::swap(heap[hole], heap[child]);
        hole = child;
    }
}

constexpr std::size_t kInsertionRun = 8;

template <class Slot, class Less>
void InsertionSort(Slot* slots, std::size_t size, const Less& less) {
    for (std::size_t i = 1; i < size; ++i) {
        for (std::size_t j = i; j > 0 && less(slots[j], slots[j - 1]); --j) {
            std::swap(slots[j], slots[j - 1]);
        }
    }
}

// Merge sort of slots[0, size): insertion-sorted runs, then bottom-up merges
// alternating between the slots and one buffer of the same size.
template <class Slot, class Less>
void MergeSort(Slot* slots, std::size_t size, const Less& less) {
    for (std::size_t start = 0; start < size; start += kInsertionRun) {
        InsertionSort(slots + start, std::min(kInsertionRun, size - start), less);
    }
    if (size <= kInsertionRun) {
        return;
    }
    std::vector<Slot> buffer(size);
    Slot* from = slots;
    Slot* to = buffer.data();
    for (std::size_t width = kInsertionRun; width < size; width *= 2) {
        for (std::size_t start = 0; start < size; start += 2 * width) {
            const std::size_t middle = std::min(size, start + width);
            const std::size_t end = std::min(size, start + 2 * width);
            std::size_t left = start;
            std::size_t right = middle;
            std::size_t out = start;
            while (left < middle && right < end) {
                to[out++] = less(from[right], from[left]) ? from[right++] : from[left++];
            }
            while (left < middle) {
                to[out++] = from[left++];
            }
            while (right < end) {
                to[out++] = from[right++];
            }
        }
        std::swap(from, to);
    }
    if (from != slots) {
        std::copy(from, from + size, slots);
    }
}

// Index of the median of slots[a], slots[b] and slots[c].
template <class Slot, class Less>
std::size_t MedianOfThree(const Slot* slots, std::size_t a, std::size_t b, std::size_t c,
                          const Less& less) {
    if (less(slots[a], slots[b])) {
        return less(slots[b], slots[c]) ? b : (less(slots[a], slots[c]) ? c : a);
    }
    return less(slots[a], slots[c]) ? a : (less(slots[b], slots[c]) ? c : b);
}

// Ranges longer than this take their pivot as the median of three medians of
// three, which keeps a selection's partitions close to halving.
constexpr std::size_t kNintherAbove = 128;

// Moves a pivot for slots[0, size) to slots[0].
template <class Slot, class Less>
void PivotToFront(Slot* slots, std::size_t size, const Less& less) {
    const std::size_t middle = size / 2;
    const std::size_t last = size - 1;
    std::size_t pivot = 0;
    if (size > kNintherAbove) {
        const std::size_t step = size / 8;
        pivot = MedianOfThree(slots, MedianOfThree(slots, 0, step, 2 * step, less),
                              MedianOfThree(slots, middle - step, middle, middle + step, less),
                              MedianOfThree(slots, last - 2 * step, last - step, last, less), less);
    } else {
        pivot = MedianOfThree(slots, 0, middle, last, less);
    }
    std::swap(slots[0], slots[pivot]);
}

// Partitions slots[0, size) around slots[0] and returns where that pivot ends:
// nothing before it comes after it, nothing after it comes before it. Both
// scans stop at the range's ends whatever the comparator says.
template <class Slot, class Less>
std::size_t Partition(Slot* slots, std::size_t size, const Less& less) {
    const Slot pivot = slots[0];
    std::size_t i = 0;
    std::size_t j = size;
    for (;;) {
        while (less(slots[++i], pivot)) {
            if (i == size - 1) {
                break;
            }
        }
        while (less(pivot, slots[--j])) {
            if (j == 0) {
                break;
            }
        }
        if (i >= j) {
            break;
        }
        std::swap(slots[i], slots[j]);
    }
    std::swap(slots[0], slots[j]);
    return j;
}

constexpr std::size_t kSelectByInsertion = 16;
// Partitioning work allowed to a selection, in passes over its whole range; a
// quickselect with these pivots needs between two and three on average.
constexpr std::size_t kSelectPasses = 8;

// Rearranges slots[0, size) so that slots[nth] is the entry that a sort would
// put there, with none of those before it coming after it and none of those
// after it coming before it. Quickselect with a median of medians; once the
// partitions have cost more than kSelectPasses passes, what is left is merge
// sorted, so that even a comparator that is not a strict ordering costs
// O(n log n) at most.
template <class Slot, class Less>
void Select(Slot* slots, std::size_t size, std::size_t nth, const Less& less) {
    std::size_t budget = kSelectPasses * size;
    while (size > kSelectByInsertion) {
        if (size > budget) {
            MergeSort(slots, size, less);
            return;
        }
        budget -= size;
        PivotToFront(slots, size, less);
        const std::size_t pivot = Partition(slots, size, less);
        if (nth == pivot) {
            return;
        }
        if (nth < pivot) {
            size = pivot;
        } else {
            slots += pivot + 1;
            size -= pivot + 1;
            nth -= pivot + 1;
        }
    }
    InsertionSort(slots, size, less);
}

// A page this much smaller than its list is picked in one pass with a heap of
// the page's slots: little memory, and few entries get past the heap's top.
constexpr std::size_t kHeapPageShare = 64;

// Entries [first, end) of the one order of the whole list, in that order.
template <class Slot, class Less, class Maker>
std::vector<Slot> PageInOrder(const std::vector<Json::Value>& list, std::size_t first,
                              std::size_t end, const Less& less, const Maker& make) {
    std::vector<Slot> slots;
    if (end <= list.size() / kHeapPageShare) {
        // A max-heap of the first `end` entries whose top is the last of those
        // kept so far, replaced by each later entry that comes before it.
        slots.reserve(end);
        for (std::size_t i = 0; i < end; ++i) {
            slots.push_back(make(list[i]));
        }
        Slot* heap = slots.data();
        for (std::size_t i = end / 2; i-- > 0;) {
            SiftDown(heap, end, i, less);
        }
        for (std::size_t i = end; i < list.size(); ++i) {
            const Slot candidate = make(list[i]);
            if (less(candidate, heap[0])) {
                heap[0] = candidate;
                SiftDown(heap, end, 0, less);
            }
        }
        MergeSort(heap, end, less);
        slots.erase(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(first));
        return slots;
    }
    // Select the entries before the page, then those after it; only the
    // page itself is sorted.
    slots.reserve(list.size());
    for (const Json::Value& entry : list) {
        slots.push_back(make(entry));
    }
    Slot* page = slots.data();
    std::size_t rest = slots.size();
    if (first > 0) {
        Select(page, rest, first, less);
        page += first;
        rest -= first;
    }
    const std::size_t count = end - first;
    if (count < rest) {
        Select(page, rest, count, less);
    }
    MergeSort(page, count, less);
    slots.erase(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(first));
    slots.resize(count);
    return slots;
}

template <class Slot, class Less, class Maker>
Json::Value SortedPage(const std::vector<Json::Value>& list, std::size_t first, std::size_t end,
                       const Less& less, const Maker& make) {
    const std::vector<Slot> ordered = PageInOrder<Slot>(list, first, end, less, make);
    Json::Value page(Json::arrayValue);
    for (const Slot& slot : ordered) {
        page.append(EntryOf(slot));
    }
    return page;
}

}  // namespace

JsonCompare::JsonCompare() : sortBy_(), decreasing_(false) {}

JsonCompare::~JsonCompare() = default;

std::string JsonCompare::GetSortBy() const {
    return sortBy_;
}

void JsonCompare::SetSortBy(const std::string& sortBy) {
    sortBy_ = sortBy;
}

bool JsonCompare::GetSortDecreasing() const {
    return decreasing_;
}

void JsonCompare::SetSortDecreasing(bool decreasing) {
    decreasing_ = decreasing;
}

bool JsonCompare::Compare(const Json::Value& first, const Json::Value& second) const {
    return CompareByKey(first, second, sortBy_);
}

bool JsonCompare::CompareByKey(const Json::Value& first, const Json::Value& second,
                               const std::string& name) const {
    return MemberBefore(first[name], second[name], decreasing_);
}

JsonSorter::JsonSorter(const JsonCompare& compare) : compare_(compare) {}

bool JsonSorter::operator()(const Json::Value& first, const Json::Value& second) const {
    return compare_.Compare(first, second);
}

int JsonSorter::FilterJson(Json::Value& out, const std::vector<Json::Value>& list, int offset,
                           int limit) const {
    if (!ValidPage(offset, limit)) {
        return -1;
    }
    out = Json::Value(Json::arrayValue);
    const std::size_t first = static_cast<std::size_t>(offset);
    if (first >= list.size()) {
        return 0;
    }
    const std::size_t end = PageEnd(list.size(), first, limit);
    for (std::size_t i = first; i < end; ++i) {
        out.append(list[i]);
    }
    return 0;
}

// The result is the page cut from a stable sort of a copy of the whole list, so
// that pages of any size fit together without gap or repeat. The list is never
// copied: the work orders pointers to its entries, entries before the page are
// only selected, only the page is sorted, and only the page is copied. The
// standard algorithms are not used on purpose: with mixed member types the
// ordering is not a strict weak ordering, and introsort and introselect then
// read outside the range and make a quadratic number of comparisons.
int JsonSorter::SortAndFilterJsonByKey(Json::Value& out, const std::string& key,
                                       const std::vector<Json::Value>& list, int offset,
                                       int limit) const {
    if (!ValidPage(offset, limit)) {
        return -1;
    }
    if (limit == 0) {
        out[kTotalMember] = Json::Value(static_cast<Json::LargestUInt>(list.size()));
        return 0;
    }

    // Everything that can throw (member lookups, text conversion in the
    // comparison, allocation, copies) happens before out is touched.
    Json::Value page(Json::arrayValue);
    const std::size_t first = static_cast<std::size_t>(offset);
    const std::string sortBy = compare_.GetSortBy();
    if (first >= list.size()) {
        // Empty page whatever the order.
    } else if (sortBy.empty() || list.size() < 2) {
        FilterJson(page, list, offset, limit);
    } else {
        const std::size_t end = PageEnd(list.size(), first, limit);
        if (typeid(compare_) == typeid(JsonCompare)) {
            const FoldTable fold;
            page = SortedPage<KeyedEntry>(list, first, end, KeyedLess{compare_.GetSortDecreasing()},
                                          KeyedMaker{sortBy, fold});
        } else {
            page = SortedPage<const Json::Value*>(list, first, end, VirtualLess{*this},
                                                  PointerMaker{});
        }
    }

    const Json::LargestUInt total = page.size();
    out[key] = std::move(page);
    out[kTotalMember] = Json::Value(total);
    out[kOffsetMember] = Json::Value(offset);
    return 0;
}

int SortAndMaskJson(Json::Value& /*out*/, const std::string& /*key*/,
                    std::vector<Json::Value>& /*list*/, ORVA::APIRequest& /*request*/,
                    JsonCompare& /*compare*/) {
    return 0;
}

}  // namespace ORVA_ZEF
