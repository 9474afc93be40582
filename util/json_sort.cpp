#include "util/json_sort.h"

#include <strings.h>

#include <cstddef>
#include <typeinfo>
#include <utility>
#include <vector>

#include <json/value.h>

namespace ORVA_ZEF {

namespace {

constexpr int kWholeList = -1;
constexpr char kTotalMember[] = "total";
constexpr char kOffsetMember[] = "offset";

bool ValidPage(int offset, int limit) { return offset >= 0 && limit >= kWholeList; }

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

// A list entry together with its sort member, looked up once per sort.
struct KeyedEntry {
    const Json::Value* entry;
    const Json::Value* member;
};

struct KeyedLess {
    bool decreasing;
    bool operator()(const KeyedEntry& a, const KeyedEntry& b) const {
        return MemberBefore(*a.member, *b.member, decreasing);
    }
};

struct KeyedMaker {
    const std::string& name;
    KeyedEntry operator()(const Json::Value& entry) const { return {&entry, &entry[name]}; }
};

// For comparators of a derived class, whose Compare may look at anything.
struct VirtualLess {
    const JsonSorter& sorter;
    bool operator()(const Json::Value* a, const Json::Value* b) const { return sorter(*a, *b); }
};

struct PointerMaker {
    const Json::Value* operator()(const Json::Value& entry) const { return &entry; }
};

const Json::Value& EntryOf(const KeyedEntry& slot) { return *slot.entry; }
const Json::Value& EntryOf(const Json::Value* slot) { return *slot; }

// Max-heap sift-down. Every index is checked against the heap's size, never
// derived from what the comparator answered, so a comparator that is not a
// strict weak ordering (mixed member types) can only give an odd order, never
// an access outside the heap or more than 2*log2(size) comparisons.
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

// The first `count` entries of the list in sorted order, as slots. Keeps only
// `count` slots at a time: the heap's top is the last of those kept so far,
// and each later entry that comes before it takes its place. O(n log count)
// comparisons whatever the comparator answers.
template <class Slot, class Less, class Maker>
std::vector<Slot> SelectFirst(const std::vector<Json::Value>& list, std::size_t count,
                              const Less& less, const Maker& make) {
    std::vector<Slot> heap;
    heap.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        heap.push_back(make(list[i]));
    }
    Slot* top = heap.data();
    for (std::size_t i = count / 2; i-- > 0;) {
        SiftDown(top, count, i, less);
    }
    for (std::size_t i = count; i < list.size(); ++i) {
        Slot candidate = make(list[i]);
        if (less(candidate, top[0])) {
            top[0] = candidate;
            SiftDown(top, count, 0, less);
        }
    }
    for (std::size_t end = count; end > 1; --end) {
        std::swap(top[0], top[end - 1]);
        SiftDown(top, end - 1, 0, less);
    }
    return heap;
}

template <class Slot, class Less, class Maker>
Json::Value SortedPage(const std::vector<Json::Value>& list, std::size_t first, std::size_t end,
                       const Less& less, const Maker& make) {
    const std::vector<Slot> ordered = SelectFirst<Slot>(list, end, less, make);
    Json::Value page(Json::arrayValue);
    for (std::size_t i = first; i < end; ++i) {
        page.append(EntryOf(ordered[i]));
    }
    return page;
}

}  // namespace

JsonCompare::JsonCompare() : sortBy_(), decreasing_(false) {}

JsonCompare::~JsonCompare() = default;

std::string JsonCompare::GetSortBy() const { return sortBy_; }

void JsonCompare::SetSortBy(const std::string& sortBy) { sortBy_ = sortBy; }

bool JsonCompare::GetSortDecreasing() const { return decreasing_; }

void JsonCompare::SetSortDecreasing(bool decreasing) { decreasing_ = decreasing; }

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
