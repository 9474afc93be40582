// Sorting and paging on arbitrary lists of arbitrary JSON values, with
// arbitrary key, direction, offset and limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "util/json_sort.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Header {
    int32_t offset;
    int32_t limit;
    uint8_t flags;  // bit 0: decreasing; bits 1-2: which key
};

const char* const kKeys[] = {"", "name", "id", "total"};

// The ordering is a strict weak one when the sort members are all texts (the
// case-insensitive comparison) or none is (the JSON library's comparison of
// values, by type first); a text against another type is compared as texts in
// one direction and by type in the other.
bool ConsistentOrder(const std::vector<Json::Value>& list, const std::string& key) {
    std::size_t texts = 0;
    for (const Json::Value& entry : list) {
        if (!entry.isObject() && !entry.isNull()) {
            return false;
        }
        texts += entry[key].isString() ? 1 : 0;
    }
    return texts == 0 || texts == list.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Header header;
    if (size < sizeof(header)) {
        return 0;
    }
    std::memcpy(&header, data, sizeof(header));
    // Keep most offsets and limits near the list so pages are not all empty.
    const int offset = header.offset % 64 == 63 ? header.offset : header.offset % 64;
    const int limit = header.limit % 64 == 63 ? header.limit : header.limit % 64;

    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 200;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* text = reinterpret_cast<const char*>(data + sizeof(header));
    Json::Value parsed;
    try {
        if (!reader->parse(text, text + (size - sizeof(header)), &parsed, nullptr) ||
            !parsed.isArray()) {
            return 0;
        }
    } catch (const Json::Exception&) {
        return 0;  // nesting deeper than the limit: the reader throws
    }
    const std::vector<Json::Value> list(parsed.begin(), parsed.end());
    const std::vector<Json::Value> original = list;

    ORVA_ZEF::JsonCompare compare;
    compare.SetSortDecreasing((header.flags & 1) != 0);
    compare.SetSortBy(kKeys[(header.flags >> 1) & 3]);
    const ORVA_ZEF::JsonSorter sorter(compare);
    const bool valid = offset >= 0 && limit >= -1;

    Json::Value page(Json::objectValue);
    page["other"] = 1;
    const Json::Value before = page;
    int status = 0;
    try {
        status = sorter.SortAndFilterJsonByKey(page, "items", list, offset, limit);
    } catch (const Json::Exception&) {
        // A text member compared with an array or object: the library refuses
        // the conversion, and nothing may have been written.
        Require(page == before);
        Require(list == original);
        return 0;
    }
    Require(list == original);
    Require(status == (valid ? 0 : -1));
    if (!valid) {
        Require(page == before);
        return 0;
    }
    Require(page["other"] == 1);
    if (limit == 0) {
        // A count-only reply: neither the page nor the offset is written.
        Require(page["total"].asUInt() == list.size());
        Require(!page.isMember("items") && !page.isMember("offset"));
        return 0;
    }
    std::size_t expected = 0;
    if (static_cast<std::size_t>(offset) < list.size()) {
        const std::size_t rest = list.size() - static_cast<std::size_t>(offset);
        expected = limit == -1 ? rest : std::min(rest, static_cast<std::size_t>(limit));
    }
    Require(page["offset"].asInt() == offset);
    Require(page["total"].asUInt() == expected);
    // The page is made of the list's entries.
    if (compare.GetSortBy().empty()) {
        for (std::size_t i = 0; i < expected; ++i) {
            Require(page["items"][static_cast<Json::ArrayIndex>(i)] ==
                    list[static_cast<std::size_t>(offset) + i]);
        }
    } else if (ConsistentOrder(list, compare.GetSortBy())) {
        // One order: the page is the same slice of the whole list's order.
        Json::Value whole;
        Require(sorter.SortAndFilterJsonByKey(whole, "items", list, 0, -1) == 0);
        for (std::size_t i = 0; i < expected; ++i) {
            Require(page["items"][static_cast<Json::ArrayIndex>(i)] ==
                    whole["items"][static_cast<Json::ArrayIndex>(offset + i)]);
        }
    }

    Json::Value filtered;
    Require(sorter.FilterJson(filtered, list, offset, limit) == 0);
    Require(filtered.size() == expected);
    return 0;
}
