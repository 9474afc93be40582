// What a handler reads from a request: the value set last under a name, the
// caller's default for a name never set, and a null that was set as null,
// however the parameters were given (one at a time, or as an object).

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "host/host.h"
#include "tests/support/module_fixture.h"

namespace {

using zeftest::J;

struct Read {
    std::string name;
    Json::Value expected;  // with the default "absent"
};

TEST(RequestParams, AHandlerReadsTheValueSetLastOrItsDefault) {
    const Json::Value absent("absent");
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, Json::Value>> sets;
        std::vector<Read> reads;
        Json::Value params;  // what Params() gives
    };
    const Case kCases[] = {
        {"none", {}, {{"a", absent}, {"", absent}}, J("{}")},
        {"one of each kind",
         {{"s", "text"}, {"n", 7}, {"b", true}, {"l", J("[1,2]")}, {"o", J(R"({"x":1})")}},
         {{"s", "text"},
          {"n", 7},
          {"b", true},
          {"l", J("[1,2]")},
          {"o", J(R"({"x":1})")},
          {"x", absent}},
         J(R"({"s":"text","n":7,"b":true,"l":[1,2],"o":{"x":1}})")},
        {"a later value replaces an earlier one",
         {{"a", 1}, {"b", 2}, {"a", "again"}, {"a", 3}},
         {{"a", 3}, {"b", 2}},
         J(R"({"a":3,"b":2})")},
        {"a null set is read as null, not as the default",
         {{"a", Json::Value()}},
         {{"a", Json::Value()}},
         J(R"({"a":null})")},
        {"names differ by case, by length and by a NUL inside",
         {{"a", 1}, {"A", 2}, {"ab", 3}, {std::string("a\0b", 3), 4}, {"", 5}},
         {{"a", 1}, {"A", 2}, {"ab", 3}, {std::string("a\0b", 3), 4}, {"", 5}, {"b", absent}},
         [] {
             Json::Value params = J(R"({"a":1,"A":2,"ab":3,"":5})");
             params[std::string("a\0b", 3)] = 4;
             return params;
         }()},
    };
    for (const Case& c : kCases) {
        orvahost::Request request;
        for (const auto& set : c.sets) {
            request.Set(set.first, set.second);
        }
        // The same parameters given at once, as the check gives them.
        const orvahost::Request whole(request.Params());
        for (const Read& read : c.reads) {
            EXPECT_EQ(request.GetParam(read.name, absent), read.expected)
                << c.label << ": " << read.name;
            EXPECT_EQ(whole.GetParam(read.name, absent), read.expected)
                << c.label << ": " << read.name;
        }
        EXPECT_EQ(request.Params(), c.params) << c.label;
        EXPECT_EQ(whole.Params(), c.params) << c.label;
    }
}

TEST(RequestParams, ARequestFromAnythingButAnObjectHasNone) {
    for (const char* text : {"null", "[1,2]", "\"a\"", "1", "true"}) {
        const orvahost::Request request(J(text));
        EXPECT_EQ(request.GetParam("0", Json::Value("absent")), Json::Value("absent")) << text;
        EXPECT_EQ(request.Params(), J("{}")) << text;
    }
}

TEST(RequestParams, EachReadIsRecordedOnceReadWhateverItFinds) {
    orvahost::Request request;
    request.Set("a", 1);
    std::set<std::string> names;
    {
        const orvahost::ParamNameRecorder recorder(&names);
        request.GetParam("a", Json::Value());
        request.GetParam("missing", Json::Value());
    }
    request.GetParam("after", Json::Value());
    EXPECT_EQ(names, (std::set<std::string>{"a", "missing"}));
}

}  // namespace
