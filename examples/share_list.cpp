// An example web API module on the ZEFServer utility library: the
// appliance's shared folders as a sorted, paged list.
//
//   ORVA.ZEF.Example 1 list
//     sort_by         "name" (default) or "size"
//     sort_direction  "asc" (default) or "desc"
//     offset          index of the page's first entry (default 0)
//     limit           entries on the page: -1 (default) to the end, 0 for the count only
//     additional      optional fields to add, an array of names or one name: "size_detail"
//
// Every parameter is optional; one of the wrong JSON type, or a value outside
// those above, is refused with 401.

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <json/value.h>

#include "module/api_entry.h"
#include "module/orva_api.h"
#include "util/attr_writer.h"
#include "util/error.h"
#include "util/json_sort.h"
#include "util/param.h"

namespace {

constexpr char kApi[] = "ORVA.ZEF.Example";
constexpr int32_t kVersion = 1;
constexpr char kListMethod[] = "list";

constexpr char kSortByParam[] = "sort_by";
constexpr char kSortDirectionParam[] = "sort_direction";
constexpr char kOffsetParam[] = "offset";
constexpr char kLimitParam[] = "limit";
constexpr char kAdditionalParam[] = "additional";

constexpr char kNameMember[] = "name";
constexpr char kVolumeMember[] = "volume";
constexpr char kSizeMember[] = "size";
constexpr char kSharesMember[] = "shares";
constexpr char kSizeDetailAddition[] = "size_detail";

constexpr char kAscending[] = "asc";
constexpr char kDescending[] = "desc";
constexpr int kWholeList = -1;

// A value of the right type that this method cannot use is refused as if its
// type were wrong: either way the client sent what the method cannot read.
constexpr int kErrorBadValue = ORVA_ZEF::kParamWrongType;

struct Share {
    const char* name;
    const char* volume;
    int64_t usedBytes;
    int64_t quotaBytes;  // 0: no quota
    int64_t files;
};

// A fixed catalogue: a request brings no data source of its own, and what the
// example shows is the list handling.
constexpr Share kShares[] = {
    {"backup", "/volume1", 734003200, 1073741824, 1204},
    {"Docs", "/volume1", 52428800, 0, 317},
    {"homes", "/volume1", 209715200, 0, 5120},
    {"Media", "/volume2", 4294967296, 0, 860},
    {"photos", "/volume2", 1610612736, 2147483648, 9731},
};

constexpr const char* kSortKeys[] = {kNameMember, kSizeMember};

bool IsSortKey(const std::string& name) {
    for (const char* key : kSortKeys) {
        if (name == key) {
            return true;
        }
    }
    return false;
}

// An absent parameter keeps the caller's default; a present one goes through
// the library's reader, which refuses a wrong type with 401.
template <typename T>
int ReadOptional(const ORVA::APIRequest& request, const char* name, T& target) {
    const Json::Value value = request.GetParam(name, Json::Value(Json::nullValue));
    if (value.isNull()) {
        return ORVA_ZEF::kParamOk;
    }
    return ORVA_ZEF::GetParam(target, value);
}

Json::Value ShareEntry(const Share& share, const ORVA_ZEF::AttrWriter& writer) {
    Json::Value entry(Json::objectValue);
    writer.Write(entry, kNameMember, Json::Value(share.name));
    writer.Write(entry, kVolumeMember, Json::Value(share.volume));
    writer.Write(entry, kSizeMember, Json::Value(Json::Int64{share.usedBytes}));
    if (writer.HasAddition(kSizeDetailAddition)) {
        Json::Value detail(Json::objectValue);
        detail["quota"] = Json::Value(Json::Int64{share.quotaBytes});
        detail["files"] = Json::Value(Json::Int64{share.files});
        writer.WriteAddition(entry, kSizeDetailAddition, detail);
    }
    return entry;
}

void ListSharesV1(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    if (response == nullptr) {
        return;
    }
    if (request == nullptr) {
        response->SetError(ORVA_ZEF::kErrorBadArguments, Json::Value(Json::nullValue));
        return;
    }

    std::string sortBy = kNameMember;
    std::string direction = kAscending;
    int offset = 0;
    int limit = kWholeList;
    std::vector<std::string> additional;
    if (ORVA_ZEF::IsFail(*response, ReadOptional(*request, kSortByParam, sortBy)) ||
        ORVA_ZEF::IsFail(*response, ReadOptional(*request, kSortDirectionParam, direction)) ||
        ORVA_ZEF::IsFail(*response, ReadOptional(*request, kOffsetParam, offset)) ||
        ORVA_ZEF::IsFail(*response, ReadOptional(*request, kLimitParam, limit)) ||
        ORVA_ZEF::IsFail(*response, ReadOptional(*request, kAdditionalParam, additional))) {
        return;
    }
    const bool knownDirection = direction == kAscending || direction == kDescending;
    if (!IsSortKey(sortBy) || !knownDirection) {
        ORVA_ZEF::IsFail(*response, kErrorBadValue);
        return;
    }

    // The reader also takes a single name; the writer wants an array.
    Json::Value names(Json::arrayValue);
    for (const std::string& name : additional) {
        names.append(Json::Value(name));
    }
    const ORVA_ZEF::AttrWriter writer(names);

    std::vector<Json::Value> list;
    list.reserve(std::size(kShares));
    for (const Share& share : kShares) {
        list.push_back(ShareEntry(share, writer));
    }

    ORVA_ZEF::JsonCompare compare;
    compare.SetSortBy(sortBy);
    compare.SetSortDecreasing(direction == kDescending);
    const ORVA_ZEF::JsonSorter sorter(compare);
    Json::Value reply(Json::objectValue);
    // Refuses a negative offset or a limit below -1.
    if (sorter.SortAndFilterJsonByKey(reply, kSharesMember, list, offset, limit) != 0) {
        ORVA_ZEF::IsFail(*response, kErrorBadValue);
        return;
    }
    response->SetSuccess(reply);
}

}  // namespace

// Constant data, complete at load, ending in its all-zero record.
extern "C" const APIEntry gTable[] = {
    {kApi, kVersion, kListMethod, ListSharesV1},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
