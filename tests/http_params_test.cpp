// A request's fields as a handler sees them: the rule that makes a field's
// text a JSON value or a string, the grammar it checks, versions and bounded
// numbers, and the form's decoding.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "host/params.h"
#include "tests/support/http_fixture.h"

namespace zeftest {
namespace {

TEST_F(HttpInProcess, FieldTextBecomesJsonOrString) {
    Start();
    const std::string deepest =
        std::string(orvahost::kMaxJsonDepth, '[') + std::string(orvahost::kMaxJsonDepth, ']');
    const std::string tooDeep = "[" + deepest + "]";
    struct Case {
        std::string fields;  // as sent, URL-encoded
        std::string params;  // what the handler saw
    };
    const Case kCases[] = {
        {"b=true&n=5&x=-1.5&z=null", R"({"b":true,"n":5,"x":-1.5,"z":null})"},
        {"s=abc&q=%225%22&w=two+words&e=&bare",
         R"({"bare":"","e":"","q":"5","s":"abc","w":"two words"})"},
        {"l=%5B1%2C%22a%22%5D&o=%7B%22k%22%3A%5Btrue%5D%7D", R"({"l":[1,"a"],"o":{"k":[true]}})"},
        // Not one complete JSON text: kept as typed.
        {"a=%5B1%2C&t=true%20false&u=%22open&y=yes",
         R"({"a":"[1,","t":"true false","u":"\"open","y":"yes"})"},
        // Numbers the grammar has not: as typed; those it has: numbers.
        {"a=007&b=01&c=-01&d=1.&e=%2B1&f=-",
         R"({"a":"007","b":"01","c":"-01","d":"1.","e":"+1","f":"-"})"},
        {"a=0&b=-0.5&c=1E2&d=-0", R"({"a":0,"b":-0.5,"c":100.0,"d":0})"},
        // Nested as deep as the reader goes: the value; deeper: the text.
        {"d=" + deepest, R"({"d":)" + deepest + "}"},
        {"d=" + tooDeep, R"({"d":")" + tooDeep + R"("})"},
        {"d=" + std::string(5000, '['), R"({"d":")" + std::string(5000, '[') + R"("})"},
        {"", "{}"},
    };
    for (const Case& c : kCases) {
        const std::string envelope = R"({"success":true,"data":)" + c.params + "}";
        const Reply get =
            Get("/api?api=T&version=1&method=echo" + (c.fields.empty() ? "" : "&" + c.fields));
        EXPECT_EQ(get.body, envelope) << "GET " << c.fields.substr(0, 60);
        Connection connection(Port());
        const Reply post =
            connection.Exchange(RequestBytes("POST", "/api", Port(), Head{kTestToken, "", ""},
                                             "api=T&version=1&method=echo&" + c.fields));
        EXPECT_EQ(post.body, envelope) << "POST " << c.fields.substr(0, 60);
    }
}

// Numbers and fields are read to their own end, not to a NUL: "1<NUL>xyz"
// is not 1, and a field holding a NUL is refused on both faces.
TEST(FieldText, IsTakenWholeOrRefused) {
    const std::string one("1\0xyz", 5);
    std::int64_t value = -42;
    EXPECT_FALSE(orvahost::ParseBounded(one, 0, 10, &value));
    EXPECT_EQ(value, -42);
    int version = -1;
    EXPECT_FALSE(orvahost::ParseVersion(one, &version));
    EXPECT_EQ(orvahost::FieldValue(std::string("true\0x", 6)),
              Json::Value(std::string("true\0x", 6)));
    struct Case {
        std::string name;
        std::string value;
        bool ok;
    };
    const Case kCases[] = {
        {"enable", "true", true},
        {"enable", "", true},
        {"enable", std::string("true\0this is not JSON", 21), false},
        {std::string("en\0able", 7), "true", false},
        {"version", std::string("1\0", 2), false},
        {"x", std::string(1, '\0'), false},
        {"x", "\x01\x7f\xff", true},
    };
    for (const Case& c : kCases) {
        std::string problem;
        EXPECT_EQ(orvahost::CheckFieldText(c.name, c.value, &problem), c.ok) << c.value.size();
        EXPECT_EQ(problem.empty(), c.ok);
    }
}

std::string Repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// The grammar of RFC 8259, and where a text stops following it.
TEST(JsonGrammar, TakesExactlyOneJsonText) {
    using orvahost::JsonGrammar;
    const std::string deepest =
        std::string(orvahost::kMaxJsonDepth, '[') + std::string(orvahost::kMaxJsonDepth, ']');
    const std::string deepObjects = Repeated("{\"a\":", orvahost::kMaxJsonDepth) + "1" +
                                    std::string(orvahost::kMaxJsonDepth, '}');
    struct Case {
        std::string text;
        JsonGrammar::Verdict verdict;
        std::size_t at;  // where the scan stopped: the end of a valid text
    };
    const Case kCases[] = {
        {"0", JsonGrammar::kValid, 1},
        {"-0", JsonGrammar::kValid, 2},
        {"-0.5", JsonGrammar::kValid, 4},
        {"1E2", JsonGrammar::kValid, 3},
        {"12.50e-07", JsonGrammar::kValid, 9},
        {"1e+2", JsonGrammar::kValid, 4},
        {" \t\r\n[ 1 , { \"a\" : [ ] } , \"\" ]\n", JsonGrammar::kValid, 31},
        {"true", JsonGrammar::kValid, 4},
        {"false", JsonGrammar::kValid, 5},
        {"null", JsonGrammar::kValid, 4},
        {"{}", JsonGrammar::kValid, 2},
        {"{\"a\":{\"b\":[null,false]},\"c\":1}", JsonGrammar::kValid, 30},
        {R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")", JsonGrammar::kValid, 36},
        {"\"caf\xc3\xa9 \xff\"", JsonGrammar::kValid, 9},
        {deepest, JsonGrammar::kValid, deepest.size()},
        {deepObjects, JsonGrammar::kValid, deepObjects.size()},
        // Numbers: no leading zero, '+', bare '.', or bare exponent.
        {"007", JsonGrammar::kInvalid, 1},
        {"01", JsonGrammar::kInvalid, 1},
        {"-01", JsonGrammar::kInvalid, 2},
        {"1.", JsonGrammar::kInvalid, 2},
        {"1.e3", JsonGrammar::kInvalid, 2},
        {".5", JsonGrammar::kInvalid, 0},
        {"+1", JsonGrammar::kInvalid, 0},
        {"-", JsonGrammar::kInvalid, 1},
        {"-a", JsonGrammar::kInvalid, 1},
        {"1e", JsonGrammar::kInvalid, 2},
        {"1e+", JsonGrammar::kInvalid, 3},
        {"0x10", JsonGrammar::kInvalid, 1},
        {"NaN", JsonGrammar::kInvalid, 0},
        {"-Infinity", JsonGrammar::kInvalid, 1},
        // Literals and structure.
        {"tru", JsonGrammar::kInvalid, 0},
        {"True", JsonGrammar::kInvalid, 0},
        {"nulls", JsonGrammar::kInvalid, 4},
        {"", JsonGrammar::kInvalid, 0},
        {" ", JsonGrammar::kInvalid, 1},
        {"1 2", JsonGrammar::kInvalid, 2},
        {"[1,]", JsonGrammar::kInvalid, 3},
        {"[1 2]", JsonGrammar::kInvalid, 3},
        {"[,1]", JsonGrammar::kInvalid, 1},
        {"[", JsonGrammar::kInvalid, 1},
        {"]", JsonGrammar::kInvalid, 0},
        {"[1}", JsonGrammar::kInvalid, 2},
        {"{\"a\":1,}", JsonGrammar::kInvalid, 7},
        {"{a:1}", JsonGrammar::kInvalid, 1},
        {"{\"a\" 1}", JsonGrammar::kInvalid, 5},
        {"{\"a\":}", JsonGrammar::kInvalid, 5},
        {"{\"a\"}", JsonGrammar::kInvalid, 4},
        {"{1:2}", JsonGrammar::kInvalid, 1},
        {"'a'", JsonGrammar::kInvalid, 0},
        {"/*c*/1", JsonGrammar::kInvalid, 0},
        {"[1]//", JsonGrammar::kInvalid, 3},
        // Strings: no raw control character, only the grammar's escapes,
        // surrogates in pairs.
        {"\"open", JsonGrammar::kInvalid, 5},
        {"\"a\tb\"", JsonGrammar::kInvalid, 2},
        {std::string("\"a\0b\"", 5), JsonGrammar::kInvalid, 2},
        {std::string("1\0", 2), JsonGrammar::kInvalid, 1},
        {"\"\\x\"", JsonGrammar::kInvalid, 2},
        {"\"\\u12\"", JsonGrammar::kInvalid, 3},
        {"\"\\u12g4\"", JsonGrammar::kInvalid, 3},
        {"\"\\ud800\"", JsonGrammar::kInvalid, 7},
        {"\"\\udc00\"", JsonGrammar::kInvalid, 7},
        {"\"\\ud800\\u0041\"", JsonGrammar::kInvalid, 13},
        {"\"\\", JsonGrammar::kInvalid, 2},
        // Depth: one more than the limit is the depth's fault alone.
        {"[" + deepest + "]", JsonGrammar::kTooDeep, orvahost::kMaxJsonDepth},
        {std::string(5000, '{'), JsonGrammar::kInvalid, 1},
        {std::string(5000, '['), JsonGrammar::kTooDeep, orvahost::kMaxJsonDepth},
    };
    for (const Case& c : kCases) {
        const JsonGrammar found = orvahost::CheckJsonGrammar(c.text);
        EXPECT_EQ(found.verdict, c.verdict) << c.text.substr(0, 40);
        EXPECT_EQ(found.at, c.at) << c.text.substr(0, 40);
    }
}

// A version is a whole number a handler's int holds; one past it is no
// version, not the number it wraps to.
TEST(ParseVersion, TakesWholeNumbersAnIntHolds) {
    struct Case {
        const char* text;
        bool ok;
        int version;
    };
    const Case kCases[] = {
        {"0", true, 0},
        {"1", true, 1},
        {"2147483647", true, 2147483647},
        {"2147483648", false, -1},
        {"4294967297", false, -1},
        {"4294967296", false, -1},
        {"-1", false, -1},
        {"", false, -1},
        {"1.0", false, -1},
        {"+1", false, -1},
    };
    for (const Case& c : kCases) {
        int version = -1;
        EXPECT_EQ(orvahost::ParseVersion(c.text, &version), c.ok) << c.text;
        EXPECT_EQ(version, c.version) << c.text;
    }
}

TEST(FieldValue, IsTheJsonValueOrTheText) {
    const std::string deepest =
        std::string(orvahost::kMaxJsonDepth, '[') + std::string(orvahost::kMaxJsonDepth, ']');
    struct Case {
        std::string text;
        bool json;  // the value is the parsed text, not the text as a string
    };
    const Case kCases[] = {
        {"true", true},
        {"-1.5e3", true},
        {"\"5\"", true},
        {"{\"a\":[1,{\"b\":null}]}", true},
        {deepest, true},
        {"[" + deepest + "]", false},
        // Brackets inside strings do not nest.
        {"[\"" + std::string(1000, '[') + "\"]", true},
        {"{\"k\":\"\\\"[\"}", true},
        {"yes", false},
        {"", false},
        {"[1,", false},
        // Numbers as RFC 8259 writes them, not as a lenient reader takes them.
        {"0", true},
        {"-0", true},
        {"-0.5", true},
        {"1E2", true},
        {"007", false},
        {"01", false},
        {"-01", false},
        {"1.", false},
        {"+1", false},
        {"-", false},
        {"\"a\tb\"", false},
        // Values made without the reader are the reader's to the type: the
        // comparison with ParseJson's value below holds them to it.
        {"9223372036854775807", true},
        {"-9223372036854775808", true},
        {"9223372036854775808", true},
        {"18446744073709551615", true},
        {"18446744073709551616", true},
        {"-9223372036854775809", true},
        {"0.1", true},
        {"-0.0", true},
        {"1.7976931348623157e308", true},
        {"2.2250738585072014E-308", true},
        {"4.9e-324", true},
        {"1e-400", true},
        {"123456789012345678901234567890", true},
        {"\"plain\"", true},
        {"\"\"", true},
        {"\"a\\nb\"", true},
        {"null", true},
        {" 1 ", true},
        // A number past a double's range passes the grammar; the reader
        // refuses it, and the text stays as typed.
        {"1e400", false},
        // A quote escaped in a string hides no bracket from the depth count:
        // the 2,000 arrays after it are counted (and refused), not handed
        // to a reader that would throw on them.
        {"[\"\\\"\"," + std::string(2000, '[') + std::string(2000, ']') + "]", false},
        {"\"\\\"" + std::string(2000, '[') + "\"", true},
        // Closed containers count no more.
        {"[" + Repeated("[],", 300) + "[]]", true},
        {"{\"a\":1,\"a\":2}", false},
        {"1 2", false},
        {std::string(5000, '{'), false},
        // The reader would stop at a NUL and take what came before it.
        {std::string("true\0this is not JSON", 21), false},
        {std::string("\"a\0b\"", 5), false},
        {std::string("1\0", 2), false},
    };
    for (const Case& c : kCases) {
        Json::Value value;
        ASSERT_NO_THROW(value = orvahost::FieldValue(c.text)) << c.text.substr(0, 40);
        Json::Value parsed;
        std::string error;
        EXPECT_EQ(orvahost::ParseJson(c.text, &parsed, &error), c.json) << c.text.substr(0, 40);
        EXPECT_EQ(error.empty(), c.json) << c.text.substr(0, 40);
        if (c.json) {
            EXPECT_EQ(value.type(), parsed.type()) << c.text.substr(0, 40);
            EXPECT_EQ(value, parsed) << c.text.substr(0, 40);
        } else {
            EXPECT_EQ(value, Json::Value(c.text)) << c.text.substr(0, 40);
        }
    }
}

TEST(DecodeForm, SplitsAndDecodesInOrder) {
    struct Case {
        const char* text;
        bool ok;
        orvahost::Fields fields;
    };
    const Case kCases[] = {
        {"a=1&b=two+words&c=%5B%22x%22%5D",
         true,
         {{"a", "1"}, {"b", "two words"}, {"c", "[\"x\"]"}}},
        {"a&&b=&=v", true, {{"a", ""}, {"b", ""}, {"", "v"}}},
        {"k=a=b", true, {{"k", "a=b"}}},
        {"%41%62=%2b", true, {{"Ab", "+"}}},
        {"n=ab+%41cd++e&m=+&p=%25", true, {{"n", "ab Acd  e"}, {"m", " "}, {"p", "%"}}},
        {"a=b%", false, {}},
        {"a=%41%&b=1", false, {}},
        {"", true, {}},
        {"a=%4", false, {}},
        {"a=%g0", false, {}},
        {"%=1", false, {}},
    };
    for (const Case& c : kCases) {
        orvahost::Fields fields;
        std::string error;
        EXPECT_EQ(orvahost::DecodeForm(c.text, &fields, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(fields, c.fields) << c.text;
        }
    }
}

TEST(ParseBounded, TakesWholeNumbersInRangeOnly) {
    struct Case {
        const char* text;
        std::int64_t min;
        std::int64_t max;
        bool ok;
        std::int64_t value;
    };
    const Case kCases[] = {
        {"0", 0, 10, true, 0},
        {"10", 0, 10, true, 10},
        {"11", 0, 10, false, 0},
        {"-1", 0, 10, false, 0},
        {"-1", -5, 10, true, -1},
        {"", 0, 10, false, 0},
        {" 1", 0, 10, false, 0},
        {"+1", 0, 10, false, 0},
        {"1 ", 0, 10, false, 0},
        {"1x", 0, 10, false, 0},
        {"0x1", 0, 10, false, 0},
        {"-", -5, 10, false, 0},
        {"99999999999999999999", 0, INT64_MAX, false, 0},
        {"9223372036854775807", 0, INT64_MAX, true, INT64_MAX},
        {"-9223372036854775808", INT64_MIN, 0, true, INT64_MIN},
    };
    for (const Case& c : kCases) {
        std::int64_t value = -42;
        EXPECT_EQ(orvahost::ParseBounded(c.text, c.min, c.max, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace
}  // namespace zeftest
