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

// A list entry with its sort member, looked up once per sort rather than in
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

// Bytes folded with the same table strcasecmp uses (the current locale's), so
// that unequal prefixes order exactly as strcasecmp would. A NUL ends the text
// and never results from folding another byte.
std::uint64_t FoldedPrefix(const char* text) {
    std::uint64_t prefix = 0;
    bool ended = false;
    for (int i = 0; i < kPrefixBytes; ++i) {
        const unsigned char byte = ended ? 0 : static_cast<unsigned char>(text[i]);
        ended = byte == 0;
        const unsigned char folded = ended ? 0 : static_cast<unsigned char>(std::tolower(byte));
        prefix = (prefix << 8) | folded;
    }
    return prefix;
}

KeyedEntry MakeKeyed(const Json::Value& entry, const std::string& name) {
    KeyedEntry keyed;
    keyed.entry = &entry;
    keyed.member = &entry[name];
    keyed.key.prefix = 0;
    switch (keyed.member->type()) {
        case Json::stringValue:
            keyed.kind = KeyKind::kText;
            keyed.key.prefix = FoldedPrefix(Text(*keyed.member));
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

template <class T>
bool Before(T first, T second, bool decreasing) {
    return decreasing ? second < first : first < second;
}

// MemberBefore on the carried values where both members have the same scalar
// type (the JSON library compares such values directly), MemberBefore itself
// otherwise.
struct KeyedLess {
    bool decreasing;
    bool operator()(const KeyedEntry& a, const KeyedEntry& b) const {
        if (a.kind == b.kind) {
            switch (a.kind) {
                case KeyKind::kText:
                    if (a.key.prefix != b.key.prefix) {
                        return Before(a.key.prefix, b.key.prefix, decreasing);
                    }
                    if ((a.key.prefix & 0xFF) == 0) {
                        return false;  // both texts ended inside the prefix, equal
                    }
                    return Before(
                        strcasecmp(Text(*a.member) + kPrefixBytes, Text(*b.member) + kPrefixBytes),
                        0, decreasing);
                case KeyKind::kInt:
                    return Before(a.key.integer, b.key.integer, decreasing);
                case KeyKind::kUInt:
                    return Before(a.key.unsignedInteger, b.key.unsignedInteger, decreasing);
                case KeyKind::kReal:
                    return Before(a.key.real, b.key.real, decreasing);
                case KeyKind::kOther:
                    break;
            }
        }
        return MemberBefore(*a.member, *b.member, decreasing);
    }
};

struct KeyedMaker {
    const std::string& name;
    KeyedEntry operator()(const Json::Value& entry) const { return MakeKeyed(entry, name); }
};

// For comparators of a derived class, whose Compare may look at anything.
struct VirtualLess {
    const JsonSorter& sorter;
    bool operator()(const Json::Value* a, const Json::Value* b) const { return sorter(*a, *b); }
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

// Stable merge sort: insertion-sorted runs, then bottom-up merges alternating
// between the slots and one buffer of the same size.
template <class Slot, class Less>
void MergeSort(std::vector<Slot>& slots, const Less& less) {
    const std::size_t size = slots.size();
    for (std::size_t start = 0; start < size; start += kInsertionRun) {
        const std::size_t end = std::min(size, start + kInsertionRun);
        for (std::size_t i = start + 1; i < end; ++i) {
            for (std::size_t j = i; j > start && less(slots[j], slots[j - 1]); --j) {
                std::swap(slots[j], slots[j - 1]);
            }
        }
    }
    if (size <= kInsertionRun) {
        return;
    }
    std::vector<Slot> buffer(size);
    Slot* from = slots.data();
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
    if (from != slots.data()) {
        slots.swap(buffer);
    }
}

// The first `count` entries of the list in sorted order. When fewer than all
// are wanted, only `count` slots are kept: a max-heap whose top is the last of
// those kept so far, replaced by each later entry that comes before it.
template <class Slot, class Less, class Maker>
std::vector<Slot> FirstInOrder(const std::vector<Json::Value>& list, std::size_t count,
                               const Less& less, const Maker& make) {
    std::vector<Slot> chosen;
    chosen.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        chosen.push_back(make(list[i]));
    }
    if (count < list.size()) {
        Slot* heap = chosen.data();
        for (std::size_t i = count / 2; i-- > 0;) {
            SiftDown(heap, count, i, less);
        }
        for (std::size_t i = count; i < list.size(); ++i) {
            const Slot candidate = make(list[i]);
            if (less(candidate, heap[0])) {
                heap[0] = candidate;
                SiftDown(heap, count, 0, less);
            }
        }
    }
    MergeSort(chosen, less);
    return chosen;
}

template <class Slot, class Less, class Maker>
Json::Value SortedPage(const std::vector<Json::Value>& list, std::size_t first, std::size_t end,
                       const Less& less, const Maker& make) {
    const std::vector<Slot> ordered = FirstInOrder<Slot>(list, end, less, make);
    Json::Value page(Json::arrayValue);
    for (std::size_t i = first; i < end; ++i) {
        page.append(EntryOf(ordered[i]));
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

// The result is that of sorting a copy of the whole list and cutting the page
// from it, but the list is never copied: the sort orders pointers to its
// entries, only the first offset + limit of them are put in order, and only
// the page is copied. std::sort is not used on purpose: with mixed member
// types the ordering is not a strict weak ordering, and introsort then reads
// outside the range and makes a quadratic number of comparisons.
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
            page = SortedPage<KeyedEntry>(list, first, end, KeyedLess{compare_.GetSortDecreasing()},
                                          KeyedMaker{sortBy});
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
