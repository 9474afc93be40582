// A form's fields are decoded into room made once for each, a run of plain
// bytes at a time: what comes out is exactly the decoded text, escapes at a
// run's either end included, and nothing of the room left over.

#include <gtest/gtest.h>

#include <string>

#include "host/params.h"

namespace {

TEST(DecodeForm, DecodesRunsAndEscapesToTheirEnds) {
    const std::string plain(8192, 'x');
    struct Case {
        std::string text;
        bool ok;
        orvahost::Fields fields;
    };
    const Case kCases[] = {
        // Shorter decoded than sent: the room shrinks to the text.
        {"a=%41%42%43", true, {{"a", "ABC"}}},
        {"%41=%42", true, {{"A", "B"}}},
        {"a=+", true, {{"a", " "}}},
        {"a=++x++", true, {{"a", "  x  "}}},
        {"a=x+&b=+y", true, {{"a", "x "}, {"b", " y"}}},
        {"a=%C3%A9t%C3%A9", true, {{"a", "\xc3\xa9t\xc3\xa9"}}},
        {"a=%00", true, {{"a", std::string(1, '\0')}}},
        {"a=%5C%22", true, {{"a", "\\\""}}},
        {"a=" + plain, true, {{"a", plain}}},
        {"a=%20" + plain + "%20", true, {{"a", " " + plain + " "}}},
        {"a=" + plain + "+&b=%41", true, {{"a", plain + " "}, {"b", "A"}}},
        // An escape cut short by the field's end, whatever follows it.
        {"a=%4&b=1", false, {}},
        {"a=x%&b=1", false, {}},
        {"a=" + plain + "%4", false, {}},
    };
    for (const Case& c : kCases) {
        orvahost::Fields fields;
        std::string error;
        EXPECT_EQ(orvahost::DecodeForm(c.text, &fields, &error), c.ok) << c.text.substr(0, 40);
        if (c.ok) {
            EXPECT_EQ(fields, c.fields) << c.text.substr(0, 40);
        } else {
            EXPECT_EQ(error, "a field has a bad %-escape") << c.text.substr(0, 40);
        }
    }
}

}  // namespace
