// The reference's examples: each region between two "//! [NAME]" lines is
// shown in the API reference by Doxygen's \snippet, and the test around it
// checks that it does what the reference says. An example that stops
// compiling, or stops doing that, fails here before it reaches a reader.

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "host/host.h"
#include "module/api_entry.h"
#include "module/orva_api.h"
#include "tests/support/module_fixture.h"
#include "util/attr_writer.h"
#include "util/error.h"
#include "util/json_sort.h"
#include "util/param.h"

namespace {

using zeftest::J;

// Codes of the examples' own API.
constexpr int kQuotaOutOfRange = 1001;
constexpr int kQuotaEngineFailed = 1002;
constexpr int kEngineNotEnabled = 210;

//! [required-parameter]
// ORVA.Quota 1 set: the required integer "limit", 0 or more.
void SetQuotaV1(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    if (request == nullptr || response == nullptr) {
        if (response != nullptr) {
            response->SetError(ORVA_ZEF::kErrorBadArguments, Json::Value());
        }
        return;
    }
    // Ask with a null default: null is how a reader knows "missing".
    int limit = 0;
    const int status = ORVA_ZEF::GetParam(limit, request->GetParam("limit", Json::Value()));
    // Missing: error 114; not a whole number (5.5, "5", true): error 401.
    if (ORVA_ZEF::IsFail(*response, status) != 0) {
        return;
    }
    if (limit < 0) {
        // What the client needs to put it right goes into the error's data.
        Json::Value lowest(Json::objectValue);
        lowest["lowest"] = 0;
        response->SetError(kQuotaOutOfRange, lowest);
        return;
    }
    Json::Value data(Json::objectValue);
    data["limit"] = limit;
    response->SetSuccess(data);  // exactly one reply on every path
}
//! [required-parameter]

std::vector<orvahost::Reply> CallSetQuota(const char* params) {
    orvahost::Request request(J(params));
    orvahost::Response response;
    SetQuotaV1(&request, &response);
    return response.TakeReplies();
}

TEST(ReferenceExamples, RequiredParameter) {
    struct Case {
        const char* params;
        bool success;
        int code;
        const char* data;
    };
    const Case kCases[] = {
        {"{}", false, ORVA_ZEF::kParamMissing, "null"},
        {R"({"limit":null})", false, ORVA_ZEF::kParamMissing, "null"},
        {R"({"limit":"5"})", false, ORVA_ZEF::kParamWrongType, "null"},
        {R"({"limit":5.5})", false, ORVA_ZEF::kParamWrongType, "null"},
        {R"({"limit":-1})", false, kQuotaOutOfRange, R"({"lowest":0})"},
        {R"({"limit":5})", true, 0, R"({"limit":5})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.params);
        const std::vector<orvahost::Reply> replies = CallSetQuota(c.params);
        ASSERT_EQ(replies.size(), 1U);
        EXPECT_EQ(replies[0].success, c.success);
        EXPECT_EQ(replies[0].code, c.code);
        EXPECT_EQ(replies[0].data, J(c.data));
    }
    orvahost::Response response;
    SetQuotaV1(nullptr, &response);
    ASSERT_EQ(response.Replies().size(), 1U);
    EXPECT_EQ(response.Replies()[0].code, ORVA_ZEF::kErrorBadArguments);
}

//! [optional-parameter]
// "sort_by" is optional: absent, the default stays; present, it must be a
// string.
std::string SortBy(const ORVA::APIRequest& request, ORVA::APIResponse& response, bool* ok) {
    std::string sortBy = "name";
    const int status = ORVA_ZEF::GetParam(sortBy, request.GetParam("sort_by", Json::Value()));
    *ok = status == ORVA_ZEF::kParamMissing || ORVA_ZEF::IsFail(response, status) == 0;
    return sortBy;
}
//! [optional-parameter]

TEST(ReferenceExamples, OptionalParameter) {
    struct Case {
        const char* params;
        bool ok;
        const char* sortBy;
        std::size_t replies;
    };
    const Case kCases[] = {
        {"{}", true, "name", 0},
        {R"({"sort_by":"size"})", true, "size", 0},
        {R"({"sort_by":1})", false, "name", 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.params);
        const orvahost::Request request(J(c.params));
        orvahost::Response response;
        bool ok = !c.ok;
        EXPECT_EQ(SortBy(request, response, &ok), c.sortBy);
        EXPECT_EQ(ok, c.ok);
        ASSERT_EQ(response.Replies().size(), c.replies);
        if (c.replies != 0) {
            EXPECT_EQ(response.Replies()[0].code, ORVA_ZEF::kParamWrongType);
        }
    }
}

TEST(ReferenceExamples, EachReader) {
    //! [GetParam-string]
    std::string name = "unchanged";
    int status = ORVA_ZEF::GetParam(name, Json::Value("Media"));  // kParamOk, name "Media"
    int refused = ORVA_ZEF::GetParam(name, Json::Value(5));       // kParamWrongType, name kept
    //! [GetParam-string]
    EXPECT_EQ(status, ORVA_ZEF::kParamOk);
    EXPECT_EQ(refused, ORVA_ZEF::kParamWrongType);
    EXPECT_EQ(name, "Media");

    //! [GetParam-list]
    // An array's strings, in order (other members skipped), or one string.
    std::list<std::string> names;
    status = ORVA_ZEF::GetParam(names, J(R"(["a", 1, "b"])"));  // kParamOk, names a, b
    std::list<std::string> one;
    ORVA_ZEF::GetParam(one, Json::Value("solo"));  // kParamOk, one holds "solo"
    //! [GetParam-list]
    EXPECT_EQ(status, ORVA_ZEF::kParamOk);
    EXPECT_EQ(names, (std::list<std::string>{"a", "b"}));
    EXPECT_EQ(one, (std::list<std::string>{"solo"}));

    //! [GetParam-vector]
    std::vector<std::string> fields = {"stale"};
    status = ORVA_ZEF::GetParam(fields, J(R"(["size", "name"])"));  // replaced: size, name
    refused = ORVA_ZEF::GetParam(fields, J(R"({"size": true})"));   // kParamWrongType, kept
    //! [GetParam-vector]
    EXPECT_EQ(status, ORVA_ZEF::kParamOk);
    EXPECT_EQ(refused, ORVA_ZEF::kParamWrongType);
    EXPECT_EQ(fields, (std::vector<std::string>{"size", "name"}));

    //! [GetParam-double]
    double ratio = 0.0;
    status = ORVA_ZEF::GetParam(ratio, Json::Value(0.75));    // kParamOk, ratio 0.75
    refused = ORVA_ZEF::GetParam(ratio, Json::Value("0.5"));  // kParamWrongType: a string
    //! [GetParam-double]
    EXPECT_EQ(status, ORVA_ZEF::kParamOk);
    EXPECT_EQ(refused, ORVA_ZEF::kParamWrongType);
    EXPECT_EQ(ratio, 0.75);

    //! [GetParam-bool]
    bool enable = false;
    status = ORVA_ZEF::GetParam(enable, Json::Value(true));  // kParamOk, enable true
    refused = ORVA_ZEF::GetParam(enable, Json::Value(1));    // kParamWrongType: 1 is no boolean
    const int missing = ORVA_ZEF::GetParam(enable, Json::Value());  // kParamMissing
    //! [GetParam-bool]
    EXPECT_EQ(status, ORVA_ZEF::kParamOk);
    EXPECT_EQ(refused, ORVA_ZEF::kParamWrongType);
    EXPECT_EQ(missing, ORVA_ZEF::kParamMissing);
    EXPECT_TRUE(enable);

    //! [GetParam-int]
    int offset = 0;
    status = ORVA_ZEF::GetParam(offset, Json::Value(20));    // kParamOk, offset 20
    refused = ORVA_ZEF::GetParam(offset, Json::Value(2.5));  // kParamWrongType: not whole
    //! [GetParam-int]
    EXPECT_EQ(status, ORVA_ZEF::kParamOk);
    EXPECT_EQ(refused, ORVA_ZEF::kParamWrongType);
    EXPECT_EQ(offset, 20);
}

TEST(ReferenceExamples, IsFailAndGenErr) {
    orvahost::Response kitResponse;  // what the host hands a handler
    ORVA::APIResponse& response = kitResponse;
    //! [IsFail]
    // 0 replies nothing and returns 0: go on.
    const int none = ORVA_ZEF::IsFail(response, ORVA_ZEF::kParamOk);
    // Any other status replies it as the error code, null data, and returns 1: stop.
    const int replied = ORVA_ZEF::IsFail(response, ORVA_ZEF::kParamMissing);
    //! [IsFail]
    EXPECT_EQ(none, 0);
    EXPECT_EQ(replied, 1);
    ASSERT_EQ(kitResponse.Replies().size(), 1U);
    EXPECT_EQ(kitResponse.Replies()[0].code, ORVA_ZEF::kParamMissing);
    EXPECT_TRUE(kitResponse.Replies()[0].data.isNull());

    orvahost::Response engineResponse;
    ORVA::APIResponse& failed = engineResponse;
    const int engineCode = kEngineNotEnabled;  // what the sync engine answered
    //! [GenErr]
    // The sync engine answered 210: the reply names the interface's string
    // for it, {"line": this line, "sec": "zef", "key": "err_zef_not_enable"}.
    failed.SetError(kQuotaEngineFailed, ORVA_ZEF::GenErr(engineCode, __LINE__));
    //! [GenErr]
    ASSERT_EQ(engineResponse.Replies().size(), 1U);
    const Json::Value& data = engineResponse.Replies()[0].data;
    EXPECT_EQ(data["sec"], "zef");
    EXPECT_EQ(data["key"], "err_zef_not_enable");
    EXPECT_TRUE(data["line"].isInt());
    EXPECT_EQ(ORVA_ZEF::GenErr(0, 1)["key"], "err_connection_testing_fail");
}

TEST(ReferenceExamples, AttrWriter) {
    const orvahost::Request request(J(R"({"additional":["size_detail"]})"));
    //! [AttrWriter]
    // One writer per call: the names the client asked for in "additional".
    ORVA_ZEF::AttrWriter writer;
    writer.init(request.GetParam("additional", Json::Value()));
    Json::Value share(Json::objectValue);
    writer.Write(share, "name", "Media");  // always
    if (writer.HasAddition("size_detail")) {
        // Costly work only when asked for.
    }
    writer.WriteAddition(share, "size_detail", 42);  // only when asked for
    writer.WriteAddition(share, "owner", "admin");   // not asked for: nothing
    // share: {"name": "Media", "additional": {"size_detail": 42}}
    //! [AttrWriter]
    EXPECT_EQ(share, J(R"({"name":"Media","additional":{"size_detail":42}})"));

    //! [AttrWriter-construct]
    // Built from the value at once; a value that is no array asks for nothing.
    const ORVA_ZEF::AttrWriter asked = request.GetParam("additional", Json::Value());
    const ORVA_ZEF::AttrWriter none(Json::Value("size_detail"));  // one string: no name
    //! [AttrWriter-construct]
    EXPECT_TRUE(asked.HasAddition("size_detail"));
    EXPECT_FALSE(none.HasAddition("size_detail"));
}

std::vector<Json::Value> Shares() {
    return {J(R"({"name":"media","volume":"/volume2","size":40})"),
            J(R"({"name":"Backup","volume":"/volume1","size":70})"),
            J(R"({"name":"docs","volume":"/volume1","size":10})")};
}

TEST(ReferenceExamples, SortingAndPaging) {
    const std::vector<Json::Value> shares = Shares();
    Json::Value reply(Json::objectValue);
    //! [SortAndFilterJsonByKey]
    // The two largest shares, as the reply's "shares", with "total" (the
    // page's count) and "offset".
    ORVA_ZEF::JsonCompare order;
    order.SetSortBy("size");
    order.SetSortDecreasing(true);
    const ORVA_ZEF::JsonSorter sorter(order);  // refers to order: keep order alive
    const int status = sorter.SortAndFilterJsonByKey(reply, "shares", shares, 0, 2);
    // status 0; reply: {"shares": [Backup, media], "total": 2, "offset": 0}
    //! [SortAndFilterJsonByKey]
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reply["shares"][0]["name"], "Backup");
    EXPECT_EQ(reply["shares"][1]["name"], "media");
    EXPECT_EQ(reply["total"].asUInt(), 2U);
    EXPECT_EQ(reply["offset"].asInt(), 0);

    //! [FilterJson]
    // One page of the list in its own order: entries 1 and 2. A negative
    // offset, or a limit below -1, returns -1 and leaves the page as it was.
    Json::Value page;
    const int paged = sorter.FilterJson(page, shares, 1, 2);  // 0; page [Backup, docs]
    const int bad = sorter.FilterJson(page, shares, -1, 2);   // -1
    //! [FilterJson]
    EXPECT_EQ(paged, 0);
    EXPECT_EQ(bad, -1);
    ASSERT_EQ(page.size(), 2U);
    EXPECT_EQ(page[0]["name"], "Backup");
    EXPECT_EQ(page[1]["name"], "docs");

    Json::Value counted(Json::objectValue);
    //! [count-only]
    // Limit 0: only "total", the size of the whole list.
    sorter.SortAndFilterJsonByKey(counted, "shares", shares, 0, 0);  // {"total": 3}
    //! [count-only]
    EXPECT_EQ(counted.getMemberNames(), std::vector<std::string>{"total"});
    EXPECT_EQ(counted["total"].asUInt(), 3U);
}

TEST(ReferenceExamples, SortParameters) {
    const orvahost::Request request(J(R"({"sort_by":"name","sort_direction":"desc"})"));
    //! [JsonCompare-settings]
    // The client's "sort_by" and "sort_direction" ("asc" or "desc").
    std::string sortBy = "name";
    std::string direction = "asc";
    ORVA_ZEF::GetParam(sortBy, request.GetParam("sort_by", Json::Value()));
    ORVA_ZEF::GetParam(direction, request.GetParam("sort_direction", Json::Value()));
    ORVA_ZEF::JsonCompare order;
    order.SetSortBy(sortBy);
    order.SetSortDecreasing(direction == "desc");
    // order.GetSortBy() is "name", order.GetSortDecreasing() true
    //! [JsonCompare-settings]
    EXPECT_EQ(order.GetSortBy(), "name");
    EXPECT_TRUE(order.GetSortDecreasing());
    const ORVA_ZEF::JsonCompare fresh;
    EXPECT_EQ(fresh.GetSortBy(), "");
    EXPECT_FALSE(fresh.GetSortDecreasing());

    const Json::Value a = J(R"({"name":"alpha","size":1})");
    const Json::Value b = J(R"({"name":"Beta","size":2})");
    //! [CompareByKey]
    // Text ignores case: "alpha" before "Beta"; decreasing order turns it.
    ORVA_ZEF::JsonCompare rising;
    const bool before = rising.CompareByKey(a, b, "name");  // true
    rising.SetSortDecreasing(true);
    const bool after = rising.CompareByKey(a, b, "name");  // false
    //! [CompareByKey]
    EXPECT_TRUE(before);
    EXPECT_FALSE(after);
}

//! [Compare-override]
// Shares by volume, then by name within a volume: an order that no single
// member gives.
class ByVolumeThenName : public ORVA_ZEF::JsonCompare {
public:
    bool Compare(const Json::Value& first, const Json::Value& second) const override {
        if (first["volume"] != second["volume"]) {
            return CompareByKey(first, second, "volume");
        }
        return CompareByKey(first, second, "name");
    }
};
//! [Compare-override]

TEST(ReferenceExamples, CompareOverride) {
    std::vector<Json::Value> shares = Shares();
    Json::Value reply(Json::objectValue);
    //! [Compare-override-use]
    ByVolumeThenName order;
    // Any sort member but the empty one: without one the sorter keeps the
    // list's order and calls no comparison.
    order.SetSortBy("volume");
    const ORVA_ZEF::JsonSorter sorter(order);
    sorter.SortAndFilterJsonByKey(reply, "shares", shares, 0, -1);  // Backup, docs, media
    // The sorter is the sort's comparison too, calling Compare virtually.
    std::sort(shares.begin(), shares.end(), sorter);
    //! [Compare-override-use]
    const char* const kOrder[] = {"Backup", "docs", "media"};
    for (std::size_t i = 0; i < shares.size(); ++i) {
        EXPECT_EQ(reply["shares"][static_cast<Json::ArrayIndex>(i)]["name"], kOrder[i]) << i;
        EXPECT_EQ(shares[i]["name"], kOrder[i]) << i;
    }
}

TEST(ReferenceExamples, SortAndMaskJson) {
    std::vector<Json::Value> shares = Shares();
    Json::Value reply(Json::objectValue);
    orvahost::Request request;
    ORVA_ZEF::JsonCompare order;
    //! [SortAndMaskJson]
    // Reserved: touches nothing and returns 0.
    const int status = ORVA_ZEF::SortAndMaskJson(reply, "shares", shares, request, order);
    //! [SortAndMaskJson]
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reply, Json::Value(Json::objectValue));
    EXPECT_EQ(shares, Shares());
}

TEST(ReferenceExamples, ModuleTestOnTheKit) {
    const std::string modulePath = ZEF_MODULE_PATH;
    //! [kit-dispatch]
    // A module's test: load it as the appliance does, bind its table, call it.
    std::string error;
    const std::unique_ptr<orvahost::Module> module = orvahost::Module::Load(modulePath, &error);
    ASSERT_NE(module, nullptr) << error;
    orvahost::Registry registry;  // destroyed before the module
    ASSERT_TRUE(registry.Bind(*module, &error)) << error;
    orvahost::Request request(J(R"({"enable": "yes"})"));
    const orvahost::Outcome outcome = registry.Dispatch("ORVA.ZEF.Server", 1, "set", request);
    // outcome.problem is empty: the handler kept the contract (one reply).
    EXPECT_EQ(orvahost::Envelope(outcome.reply), R"({"success":false,"error":{"code":401}})");
    //! [kit-dispatch]
    EXPECT_EQ(outcome.problem, "");
}

}  // namespace
