// The status query, driven through the loaded module against scripted engine
// results; every case also checks the engine calls and the log.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/orvasim.h"
#include "tests/support/module_fixture.h"
#include "tests/support/syslog_capture.h"

namespace {

using zeftest::J;

// One parameterized test walks a table of GetCase entries, and two plain tests cover what does not
// fit that table. A case queues two engine results before it makes the call: the first supplies
// enabled and state, the second the support text that decides is_multi_client. Scripting must
// therefore come before the call, in that order, and the journal and log are read after it.
constexpr char kTag[] = "ZEFMULTI-SRC-SUPPORT";
// The second record is taken while the first is still held, and they are given back in reverse.
// The journal is compared as a whole, so a missing, extra or reordered call fails.
const std::vector<std::string> kBothRecords = {"zef_svr_get_status(r1)", "zef_svr_get_status(r2)",
                                               "zef_svr_put_status(r2)", "zef_svr_put_status(r1)"};

// A negative result stands for failure; the cases treat zero and positive ones, such as 7, alike
// as success.
orvasim::Reply Fill(int result, int32_t enabled = 0, int32_t state = 0) {
    orvasim::Reply r;
    r.result = result;
    r.enabled = enabled;
    r.state = state;
    return r;
}

// Keeps a null text apart from an empty one through hasText, because the replies differ: null
// counts as multi-client, an empty string does not.
orvasim::Reply Support(const char* text, int result = 0) {
    orvasim::Reply r = Fill(result);
    r.hasText = text != nullptr;
    r.text = text != nullptr ? text : "";
    return r;
}

struct GetCase {
    const char* name;
    // Any enabled value but 0 means on, even -1. Only then does the reply have a status: state 0
    // is idle, 1 is syncing and others are unknown, so enabled 2 with state 1 gives "syncing".
    orvasim::Reply handlerFill;
    // Only an exact match with kTag, or no text at all, makes is_multi_client true; a change of
    // case or one more letter makes it false.
    orvasim::Reply probeFill;
    int code;          // 0: success with `data`
    const char* data;  // JSON of the reply object
    const char* log;   // expected line without its number, or ""
    // When the first read fails, only r1 is taken and released and the second result goes unused.
    // When the second fails, both records must still be released.
    std::vector<std::string> journal;
};

// Names the case instead of dumping its bytes in test listings.
void PrintTo(const GetCase& c, std::ostream* os) {
    *os << c.name;
}

// Each instance of the test runs with one GetCase, which GetParam returns.
class GetServer : public zeftest::ModuleTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetServer, RepliesAndReleasesRecords) {
    const GetCase& c = GetParam();
    // Results are handed out in the order they are queued, so swapping these two lines would give
    // the status read the support text.
    orvasim::Script("zef_svr_get_status", c.handlerFill);
    orvasim::Script("zef_svr_get_status", c.probeFill);

    const std::vector<orvahost::Reply> replies = zeftest::Call("get", J("{}"));

    ASSERT_EQ(replies.size(), 1u);
    if (c.code == 0) {
        EXPECT_TRUE(replies[0].success);
        EXPECT_EQ(replies[0].data, J(c.data)) << orvahost::ToLine(replies[0].data);
    } else {
        EXPECT_FALSE(replies[0].success);
        EXPECT_EQ(replies[0].code, c.code);
        // A failed call carries its code alone, with no data left from what had been read before
        // the failure.
        EXPECT_TRUE(replies[0].data.isNull());
    }
    EXPECT_EQ(orvasim::Journal(), c.journal);
    const std::vector<zeftest::LogLine> log = zeftest::LogLines();
    if (std::string(c.log).empty()) {
        EXPECT_TRUE(log.empty());
    } else {
        ASSERT_EQ(log.size(), 1u);
        // Priority 3 is LOG_ERR in syslog.
        EXPECT_EQ(log[0].priority, 3);
        EXPECT_EQ(zeftest::WithoutLineNumber(log[0].text), c.log);
        // rfind from position 0 tests for a prefix. It looks at the format rather than the
        // finished text, so the name and line number must be passed as arguments and not be
        // written into the message.
        EXPECT_EQ(log[0].format.rfind("%s:%d ", 0), 0u) << log[0].format;
    }
}

// The lambda at the end names each test after its case, so case names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetServer,
    ::testing::Values(
        GetCase{"Disabled", Fill(0, 0, 1), Support(kTag), 0,
                R"({"enable":false,"is_multi_client":true})", "", kBothRecords},
        GetCase{"EnabledIdle", Fill(0, 1, 0), Support(kTag), 0,
                R"({"enable":true,"is_multi_client":true,"status":"idle"})", "", kBothRecords},
        GetCase{"EnabledTwoSyncing", Fill(0, 2, 1), Support(kTag), 0,
                R"({"enable":true,"is_multi_client":true,"status":"syncing"})", "", kBothRecords},
        GetCase{"NegativeEnabledIsOn", Fill(0, -1, 0), Support(kTag), 0,
                R"({"enable":true,"is_multi_client":true,"status":"idle"})", "", kBothRecords},
        GetCase{"StateTwoUnknown", Fill(0, 1, 2), Support(kTag), 0,
                R"({"enable":true,"is_multi_client":true,"status":"unknown"})", "", kBothRecords},
        GetCase{"StateMinusOneUnknown", Fill(0, 1, -1), Support(kTag), 0,
                R"({"enable":true,"is_multi_client":true,"status":"unknown"})", "", kBothRecords},
        GetCase{"NullSupportIsMulti", Fill(0, 0, 0), Support(nullptr), 0,
                R"({"enable":false,"is_multi_client":true})", "", kBothRecords},
        GetCase{"LowerCaseTagIsNotMulti", Fill(0, 0, 0), Support("zefmulti-src-support"), 0,
                R"({"enable":false,"is_multi_client":false})", "", kBothRecords},
        GetCase{"EmptySupportIsNotMulti", Fill(0, 0, 0), Support(""), 0,
                R"({"enable":false,"is_multi_client":false})", "", kBothRecords},
        GetCase{"TagWithSuffixIsNotMulti", Fill(0, 1, 1), Support("ZEFMULTI-SRC-SUPPORTX"), 0,
                R"({"enable":true,"is_multi_client":false,"status":"syncing"})", "", kBothRecords},
        GetCase{"PositiveFillIsSuccess", Fill(7, 1, 0), Support(kTag, 3), 0,
                R"({"enable":true,"is_multi_client":true,"status":"idle"})", "", kBothRecords},
        GetCase{"StatusReadFails",
                Fill(-1, 1, 1),
                Support(kTag),
                601,
                "",
                "get:N Fail to get ZEF status",
                {"zef_svr_get_status(r1)", "zef_svr_put_status(r1)"}},
        GetCase{"MultiClientCheckFails", Fill(0, 1, 1), Support(kTag, -1), 600, "",
                "get:N Fail to check ZEF is multi-client", kBothRecords}),
    [](const ::testing::TestParamInfo<GetCase>& param) { return param.param.name; });

// Kept apart from GetServer because these tests have no GetCase, and GetParam may be called only
// in a parameterized test.
class GetServerPlain : public zeftest::ModuleTest {};

// "additional" only selects optional fields, and the status query has none.
TEST_F(GetServerPlain, IgnoresAdditional) {
    const char* const kAdditional[] = {"null", R"("status")", R"(["status","enable"])",
                                       R"({"status":true})", "[1,null,[\"status\"]]"};
    // Each call makes more than one status read and the loop makes five calls, so one standing
    // result replaces a queue that would have to match their number.
    orvasim::ScriptAlways("zef_svr_get_status", Fill(0, 1, 1));
    const Json::Value expected = J(R"({"enable":true,"is_multi_client":true,"status":"syncing"})");
    for (const char* additional : kAdditional) {
        Json::Value params(Json::objectValue);
        // The text is parsed first, so the module sees a real null, string, array or object, not a
        // string holding JSON.
        params["additional"] = J(additional);
        const std::vector<orvahost::Reply> replies = zeftest::Call("get", params);
        ASSERT_EQ(replies.size(), 1u) << additional;
        EXPECT_EQ(replies[0].data, expected) << additional;
    }
}

// Without scripts the engine stand-in reads the appliance's files.
TEST_F(GetServerPlain, ReadsDefaultAppliance) {
    const std::vector<orvahost::Reply> replies = zeftest::Call("get", J("{}"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].success);
    // The service is off here, so the reply has no status member.
    EXPECT_EQ(replies[0].data, J(R"({"enable":false,"is_multi_client":true})"));
}

}  // namespace
