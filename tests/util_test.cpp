// The utility library that other modules link against: parameter readers,
// error replies and the additional-field writer.

#include <list>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "host/host.h"
#include "tests/support/module_fixture.h"
#include "util/attr_writer.h"
#include "util/error.h"
#include "util/param.h"

namespace {

using zeftest::J;

// ---- readers ----------------------------------------------------------------

// One JSON value read by all six readers. Each expected status is followed,
// on success, by what the target must then hold (as JSON for the lists).
struct ReaderCase {
    const char* value;
    int asString;
    const char* stringResult;
    int asList;  // list and vector readers agree
    const char* listResult;
    int asDouble;
    double doubleResult;
    int asBool;
    bool boolResult;
    int asInt;
    int intResult;
};

// The statuses the readers are expected to return: kMissing for JSON null, kWrong for a value of a
// type the reader does not take.
constexpr int kOk = 0;
constexpr int kMissing = 114;
constexpr int kWrong = 401;

// No reader converts between types: "5" is not a number, 1 is not a bool, and 2.5 is refused as an
// int rather than truncated. 4294967296 is 2^32, too large for a 32-bit int but exact as a double.
// A lone string reads as a list of one, while a mixed array keeps only its strings, in order and
// with duplicates.
const ReaderCase kReaderCases[] = {
    {"null", kMissing, "", kMissing, "", kMissing, 0, kMissing, false, kMissing, 0},
    {R"("abc")", kOk, "abc", kOk, R"(["abc"])", kWrong, 0, kWrong, false, kWrong, 0},
    {R"("")", kOk, "", kOk, R"([""])", kWrong, 0, kWrong, false, kWrong, 0},
    {R"("true")", kOk, "true", kOk, R"(["true"])", kWrong, 0, kWrong, false, kWrong, 0},
    {R"("5")", kOk, "5", kOk, R"(["5"])", kWrong, 0, kWrong, false, kWrong, 0},
    {"true", kWrong, "", kWrong, "", kWrong, 0, kOk, true, kWrong, 0},
    {"false", kWrong, "", kWrong, "", kWrong, 0, kOk, false, kWrong, 0},
    {"1", kWrong, "", kWrong, "", kOk, 1.0, kWrong, false, kOk, 1},
    {"-7", kWrong, "", kWrong, "", kOk, -7.0, kWrong, false, kOk, -7},
    {"2.5", kWrong, "", kWrong, "", kOk, 2.5, kWrong, false, kWrong, 0},
    {"4294967296", kWrong, "", kWrong, "", kOk, 4294967296.0, kWrong, false, kWrong, 0},
    {"[]", kWrong, "", kOk, "[]", kWrong, 0, kWrong, false, kWrong, 0},
    {R"(["a"])", kWrong, "", kOk, R"(["a"])", kWrong, 0, kWrong, false, kWrong, 0},
    {R"(["a",1,null,"b",["c"],{},true])", kWrong, "", kOk, R"(["a","b"])", kWrong, 0, kWrong, false,
     kWrong, 0},
    {R"(["a","a"])", kWrong, "", kOk, R"(["a","a"])", kWrong, 0, kWrong, false, kWrong, 0},
    {R"({"status":true})", kWrong, "", kWrong, "", kWrong, 0, kWrong, false, kWrong, 0},
};

// A template, so that the list and the vector results are compared through the same JSON form. The
// array type is given explicitly because an empty container must become [] and not null, as the
// "[]" row needs.
template <typename Strings>
Json::Value AsJson(const Strings& strings) {
    Json::Value array(Json::arrayValue);
    for (const std::string& s : strings) {
        array.append(s);
    }
    return array;
}

TEST(GetParam, EveryReaderOnEveryJsonType) {
    for (const ReaderCase& c : kReaderCases) {
        // All rows share the assertions below, so a failure has to name the JSON text it came
        // from.
        SCOPED_TRACE(c.value);
        const Json::Value value = J(c.value);

        // Targets start with content that a failed read must leave alone and
        // a successful one must replace.
        std::string s = "old";
        EXPECT_EQ(ORVA_ZEF::GetParam(s, value), c.asString);
        EXPECT_EQ(s, c.asString == kOk ? c.stringResult : "old");

        std::list<std::string> list = {"x"};
        EXPECT_EQ(ORVA_ZEF::GetParam(list, value), c.asList);
        EXPECT_EQ(AsJson(list), c.asList == kOk ? J(c.listResult) : J(R"(["x"])"));

        // Starts with two elements where the list has one; a successful read must drop both. For
        // "abc" the result is ["abc"], not ["x","y","abc"].
        std::vector<std::string> vector = {"x", "y"};
        EXPECT_EQ(ORVA_ZEF::GetParam(vector, value), c.asList);
        EXPECT_EQ(AsJson(vector), c.asList == kOk ? J(c.listResult) : J(R"(["x","y"])"));

        // No row yields 99.5, nor 7 for the int below, so an unchanged target cannot be mistaken
        // for a value that was read.
        double d = 99.5;
        EXPECT_EQ(ORVA_ZEF::GetParam(d, value), c.asDouble);
        EXPECT_EQ(d, c.asDouble == kOk ? c.doubleResult : 99.5);

        // Two targets with opposite starting values: with one alone, a read that wrongly stored
        // that same value would go unnoticed. For the row "true", b2 has to change from false to
        // true; for "1", both have to stay as they were.
        bool b = true;
        bool b2 = false;
        EXPECT_EQ(ORVA_ZEF::GetParam(b, value), c.asBool);
        EXPECT_EQ(ORVA_ZEF::GetParam(b2, value), c.asBool);
        EXPECT_EQ(b, c.asBool == kOk ? c.boolResult : true);
        EXPECT_EQ(b2, c.asBool == kOk ? c.boolResult : false);

        int i = 7;
        EXPECT_EQ(ORVA_ZEF::GetParam(i, value), c.asInt);
        EXPECT_EQ(i, c.asInt == kOk ? c.intResult : 7);
    }
}

// ---- error replies ------------------------------------------------------------

TEST(IsFail, ZeroTouchesNothingAnythingElseReplies) {
    // Each row pairs a status with the return value expected from IsFail. Any nonzero status,
    // negative ones included, returns 1, while the reply carries the status itself: -1 gives
    // result 1 and code -1.
    struct Case {
        int status;
        int result;
    };
    const Case kCases[] = {{0, 0}, {114, 1}, {401, 1}, {-1, 1}, {1, 1}, {600, 1}};
    for (const Case& c : kCases) {
        orvahost::Response response;
        EXPECT_EQ(ORVA_ZEF::IsFail(response, c.status), c.result) << c.status;
        if (c.result == 0) {
            EXPECT_TRUE(response.Replies().empty());
            // A zero status leaves no reply, so the checks that index the first one must be
            // skipped.
            continue;
        }
        // An ASSERT, because the lines after it read element 0 and must not run on an empty list.
        ASSERT_EQ(response.Replies().size(), 1u);
        EXPECT_FALSE(response.Replies()[0].success);
        EXPECT_EQ(response.Replies()[0].code, c.status);
        EXPECT_TRUE(response.Replies()[0].data.isNull());
    }
}

TEST(GenErr, EveryRowAndTheDefault) {
    struct Case {
        int code;
        const char* sec;
        const char* key;
    };
    // Spelled out again instead of shared with the library's table, so that an accidental edit to
    // a code, section or key there fails here. A row added there needs one here too.
    const Case kCases[] = {
        {2, "zef", "zef_warn_incompatible_protocol"},
        {42, "common", "commfail"},
        {43, "zef", "err_netbkp_not_enable"},
        {44, "error", "error_auth"},
        {50, "netbackup", "err_ip_denied"},
        {207, "zef", "err_reset_serviceconf"},
        {210, "zef", "err_zef_not_enable"},
        {211, "zef", "err_not_admgrp"},
        {214, "zef", "err_share_already_paired"},
        {215, "zef", "err_exceed_max_client_num"},
        {255, "netbackup", "netbkp_e_ssh_disconnected"},
    };
    // Mostly direct neighbours of listed codes, such as 41 and 45 around 42 to 44, plus 0,
    // negative values and the largest int. They show that the lookup matches exactly and not by
    // range or absolute value: -210 must not find the row of 210.
    const int kUnlisted[] = {0, -5, 1, 3, 41, 45, 208, 209, 212, 213, 216, 256, -210, 2147483647};
    // The line is passed through as given, so zero and a negative number must come back unchanged
    // as well.
    const int kLines[] = {57, 0, -3};
    for (int line : kLines) {
        for (const Case& c : kCases) {
            Json::Value expected(Json::objectValue);
            expected["line"] = line;
            expected["sec"] = c.sec;
            expected["key"] = c.key;
            EXPECT_EQ(ORVA_ZEF::GenErr(c.code, line), expected) << c.code;
        }
        for (int code : kUnlisted) {
            Json::Value expected(Json::objectValue);
            expected["line"] = line;
            expected["sec"] = "zef";
            expected["key"] = "err_connection_testing_fail";
            EXPECT_EQ(ORVA_ZEF::GenErr(code, line), expected) << code;
        }
    }
    EXPECT_TRUE(ORVA_ZEF::GenErr(1, 5)["line"].isInt());
}

// ---- additional-field writer --------------------------------------------------

TEST(AttrWriter, RequestedNamesAreTheArraysStrings) {
    // One "additional" parameter as JSON text, with names that must be reported as requested and
    // names that must not.
    struct Case {
        const char* additional;
        std::vector<std::string> requested;
        std::vector<std::string> notRequested;
    };
    // Non-string members are skipped, not turned into text, so 1 and true do not request "1" and
    // "true", and the nested ["c"] does not request "c". Names match by exact case, and the empty
    // string is a name like any other, requested only when the array holds it.
    const Case kCases[] = {
        {"null", {}, {"status", ""}},
        {R"("status")", {}, {"status"}},
        {"1", {}, {"status", "1"}},
        {R"({"status":true})", {}, {"status"}},
        // An object's member values are no list of names, strings or not.
        {R"({"k":"status"})", {}, {"status", "k"}},
        {R"(["a",1,null,"b",["c"],{},true])", {"a", "b"}, {"c", "1", "true", ""}},
        {R"(["a","a"])", {"a"}, {"A"}},
        {R"([""])", {""}, {"a"}},
        {R"(["Status"])", {"Status"}, {"status"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.additional);
        // The same parameter goes through both ways of setting up a writer, and the two must
        // answer alike. The second writer is first given another name, so the check for "stale"
        // proves that init() drops the earlier names even when the new value is null or not an
        // array.
        const ORVA_ZEF::AttrWriter built(J(c.additional));
        ORVA_ZEF::AttrWriter initialised;
        initialised.init(J(R"(["stale"])"));
        initialised.init(J(c.additional));
        for (const ORVA_ZEF::AttrWriter* writer :
             std::vector<const ORVA_ZEF::AttrWriter*>{&built, &initialised}) {
            for (const std::string& name : c.requested) {
                EXPECT_TRUE(writer->HasAddition(name)) << name;
            }
            for (const std::string& name : c.notRequested) {
                EXPECT_FALSE(writer->HasAddition(name)) << name;
            }
            EXPECT_FALSE(writer->HasAddition("stale"));
        }
    }
}

// The names are replaced, not merged: "a" is gone once "b" is set, and the null value at the end
// leaves none.
TEST(AttrWriter, InitStartsOver) {
    ORVA_ZEF::AttrWriter writer(J(R"(["a"])"));
    writer.init(J(R"(["b"])"));
    EXPECT_FALSE(writer.HasAddition("a"));
    EXPECT_TRUE(writer.HasAddition("b"));
    writer.init(Json::Value());
    EXPECT_FALSE(writer.HasAddition("b"));
}

// Other modules copy-initialise the writer from the parameter's value.
TEST(AttrWriter, CopyInitialisesFromTheParameter) {
    // is_convertible is true only for implicit conversions, so marking the constructor explicit
    // stops the build here with a message that gives the rule.
    static_assert(std::is_convertible<const Json::Value&, ORVA_ZEF::AttrWriter>::value,
                  "AttrWriter(const Json::Value&) must not be explicit");
    const Json::Value additional = J(R"(["status"])");
    const ORVA_ZEF::AttrWriter writer = additional;
    EXPECT_TRUE(writer.HasAddition("status"));
    EXPECT_FALSE(writer.HasAddition("other"));
}

TEST(AttrWriter, WritesAsRequested) {
    // One call on the writer: `addition` selects WriteAddition over Write, and `value` is JSON
    // text.
    struct Write {
        bool addition;
        const char* name;
        const char* value;
    };
    // The writes run in order on one reply that starts as `before` and must end as `after`.
    struct Case {
        const char* label;
        const char* additional;
        const char* before;
        std::vector<Write> writes;
        const char* after;
    };
    // Between them the rows cover a reply without an "additional" member, one that already has it,
    // and a null reply, which becomes an object on the first write. "WriteIgnoresTheSet" uses null
    // as the parameter, so nothing is requested and the plain write must still happen.
    const Case kCases[] = {
        {"UnrequestedAdditionChangesNothing",
         R"(["x"])",
         R"({"a":1})",
         {{true, "y", "2"}},
         R"({"a":1})"},
        {"AdditionsNestUnderAdditional",
         R"(["x","y"])",
         "{}",
         {{true, "x", "1"}, {true, "y", "2"}},
         R"({"additional":{"x":1,"y":2}})"},
        {"AdditionKeepsOtherMembers",
         R"(["x"])",
         R"({"additional":{"z":true}})",
         {{true, "x", R"("v")"}},
         R"({"additional":{"x":"v","z":true}})"},
        {"AdditionReplacesSameName",
         R"(["x"])",
         "{}",
         {{true, "x", "1"}, {true, "x", "[2]"}},
         R"({"additional":{"x":[2]}})"},
        {"AdditionOnNullReply",
         R"(["x"])",
         "null",
         {{true, "x", "1"}},
         R"({"additional":{"x":1}})"},
        {"WriteIgnoresTheSet", "null", "{}", {{false, "enable", "true"}}, R"({"enable":true})"},
        {"WriteTwiceKeepsSecond",
         R"(["enable"])",
         "{}",
         {{false, "enable", "true"}, {false, "enable", "false"}},
         R"({"enable":false})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        const ORVA_ZEF::AttrWriter writer(J(c.additional));
        // The reply is shared by all writes of a case, so each sees what the ones before it left.
        // In "AdditionsNestUnderAdditional", {} becomes {"additional":{"x":1}} and then gains "y"
        // beside "x".
        Json::Value reply = J(c.before);
        for (const Write& w : c.writes) {
            if (w.addition) {
                writer.WriteAddition(reply, w.name, J(w.value));
            } else {
                writer.Write(reply, w.name, J(w.value));
            }
        }
        // Comparing the whole reply also catches members that should not have been written, such
        // as an empty "additional".
        EXPECT_EQ(reply, J(c.after)) << orvahost::ToLine(reply);
    }
}

}  // namespace
