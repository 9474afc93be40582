/*
 * Checks the JSON list sorting and paging of json_sort.h through GoogleTest. Small helpers build
 * entries that carry their list position as id, sort or slice them, and read the ids back, so an
 * expected order is a plain list of numbers. Sorting tests largely run twice, with a plain
 * JsonCompare and with a subclass that overrides Compare, and expect the same page from both.
 * Tables cover the ordering rule, page bounds and refused arguments; seeded random lists are
 * compared with std::stable_sort, and mixed-type lists with a limit on comparisons.
 */
#include "util/json_sort.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include "host/host.h"

namespace ORVA_ZEF {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const char kId[] = "id";
const char kMember[] = "v";
const char kPage[] = "items";

// Leaves the member out when it is null instead of storing a null, so a test writes "no such
// member" simply by passing a null value. The id is set in either case, since Ids reads it from
// each entry.
Json::Value Entry(int id, const Json::Value& member) {
    Json::Value entry(Json::objectValue);
    entry[kId] = id;
    if (!member.isNull()) {
        entry[kMember] = member;
    }
    return entry;
}

// Entries with id = position, each holding the given member (null: absent).
std::vector<Json::Value> ListOf(const std::vector<Json::Value>& members) {
    std::vector<Json::Value> list;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // The id records the position in the unsorted list. A page can therefore be checked
        // against list order even where members are equal, for example two entries that both hold
        // 0.
        list.push_back(Entry(static_cast<int>(i), members[i]));
    }
    return list;
}

// Collects the ids in page order. A null page has no elements to walk and gives an empty vector,
// just as an empty array does, so tests that care about the difference also check isArray.
std::vector<int> Ids(const Json::Value& page) {
    std::vector<int> ids;
    for (const Json::Value& entry : page) {
        ids.push_back(entry[kId].asInt());
    }
    return ids;
}

// Returns the comparator by value. Tests that pass the result straight into JsonSorter rely on the
// temporary living until the end of the full expression; a sorter kept in a variable needs a named
// comparator beside it, because it follows that object and not a copy.
JsonCompare By(const std::string& key, bool decreasing) {
    JsonCompare compare;
    compare.SetSortBy(key);
    compare.SetSortDecreasing(decreasing);
    return compare;
}

// Forwards to the rule of the base class, so that the sort has to go through
// the virtual call; counts the calls.
class CountingCompare : public JsonCompare {
public:
    // The key is set twice on purpose: SetSortBy gives the sorter its key, while key_ is what the
    // overridden Compare passes on. Both have to name the same member, or the two paths would
    // order by different things.
    CountingCompare(const std::string& key, bool decreasing) : key_(key) {
        SetSortBy(key);
        SetSortDecreasing(decreasing);
    }
    bool Compare(const Json::Value& first, const Json::Value& second) const override {
        // Compare is const, so the counter is mutable. It runs on for the life of the object; a
        // test that wants the cost of one sort needs a fresh comparator.
        ++calls_;
        // The direction is not passed here: CompareByKey takes it from the comparator's own
        // decreasing setting, which the constructor has stored.
        return CompareByKey(first, second, key_);
    }
    std::size_t calls() const { return calls_; }

private:
    std::string key_;
    mutable std::size_t calls_ = 0;
};

// Orders by the length of the member's text, ignoring the letters.
class LengthCompare : public JsonCompare {
public:
    LengthCompare() { SetSortBy(kMember); }
    bool Compare(const Json::Value& first, const Json::Value& second) const override {
        // Strictly less, so two texts of equal length answer false both ways and count as a tie.
        // The decreasing setting has no effect on this comparator.
        return first[kMember].asString().size() < second[kMember].asString().size();
    }
};

// Throws on a chosen call, as a comparison of foreign data might.
class ThrowingCompare : public JsonCompare {
public:
    explicit ThrowingCompare(int throwOnCall) : throwOnCall_(throwOnCall) { SetSortBy(kMember); }
    bool Compare(const Json::Value& first, const Json::Value& second) const override {
        // Counts from one: with throwOnCall 3 the first two calls compare normally and the third
        // throws. Later calls compare normally again, as the test is for equality.
        if (++calls_ == throwOnCall_) {
            throw std::runtime_error("comparison failed");
        }
        return CompareByKey(first, second, kMember);
    }

private:
    int throwOnCall_;
    mutable int calls_ = 0;
};

// ---------------------------------------------------------------------------
// The ordering rule.

struct OrderCase {
    // Becomes part of the GoogleTest test name through CaseName, so it must be unique within its
    // table and hold only letters and digits.
    const char* name;
    Json::Value first;  // null: member absent
    Json::Value second;
    bool decreasing;
    // Expected answer for Compare(first, second); secondBefore is the answer with the arguments
    // swapped. Both false means a tie, and both true marks a pair on which the rule contradicts
    // itself.
    bool firstBefore;
    bool secondBefore;
};

// A template, so that one name generator serves each case struct that has a name field. GoogleTest
// calls it once per parameter and refuses duplicate names.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class OrderingTest : public ::testing::TestWithParam<OrderCase> {};

// Asks the same question four ways: Compare in both argument orders, CompareByKey with the key
// given directly, and the sorter's call operator. A change to one of these that leaves the others
// behind shows up here.
TEST_P(OrderingTest, CompareAndTwoEntrySortAgree) {
    const OrderCase& c = GetParam();
    const JsonCompare compare = By(kMember, c.decreasing);
    const Json::Value a = Entry(0, c.first);
    const Json::Value b = Entry(1, c.second);

    EXPECT_EQ(compare.Compare(a, b), c.firstBefore);
    EXPECT_EQ(compare.Compare(b, a), c.secondBefore);
    EXPECT_EQ(compare.CompareByKey(a, b, kMember), c.firstBefore);
    const JsonSorter sorter(compare);
    EXPECT_EQ(sorter(a, b), c.firstBefore);

    // Where the pair is ordered, the sort (and its member cache) must honour
    // it from either starting order.
    if (c.firstBefore != c.secondBefore) {
        // Entry a has id 0 and b has id 1, so the expected ids are 0, 1 when the first comes
        // before the second and 1, 0 otherwise. Ties and self-contradicting pairs are skipped,
        // since their result depends on the starting order.
        const std::vector<int> expected =
            c.firstBefore ? std::vector<int>{0, 1} : std::vector<int>{1, 0};
        for (const std::vector<Json::Value>& list :
             {std::vector<Json::Value>{a, b}, std::vector<Json::Value>{b, a}}) {
            Json::Value out;
            ASSERT_EQ(sorter.SortAndFilterJsonByKey(out, kPage, list, 0, -1), 0);
            EXPECT_EQ(Ids(out[kPage]), expected);
        }
    }
}

// A null value, which Entry turns into an entry without the member. It has to be defined before
// the tables that use it, because objects of one source file are initialised in order of
// definition.
const Json::Value kAbsent;

// Text rows use pairs on which a simpler comparison would answer differently. "\xc3\xa9" starts
// with byte 195, above "z" at 122, but would be negative as a signed char. "abcdefghiX" and
// "ABCDEFGHIy" agree without regard to case for nine letters, so a comparison that stops at the
// first eight bytes would call them a tie. "10" comes before "9" as text, while 10 comes after 2
// as a number.
INSTANTIATE_TEST_SUITE_P(
    Rule, OrderingTest,
    ::testing::Values(
        OrderCase{"TextIgnoresCase", "apple", "BANANA", false, true, false},
        OrderCase{"TextIgnoresCaseDescending", "apple", "BANANA", true, false, true},
        OrderCase{"TextEqualButForCaseIsATie", "abc", "ABC", false, false, false},
        OrderCase{"TextTieDescending", "abc", "ABC", true, false, false},
        OrderCase{"TextIsNotNumeric", "10", "9", false, true, false},
        OrderCase{"LongTextDiffersLate", "abcdefghiX", "ABCDEFGHIy", false, true, false},
        OrderCase{"LongTextDiffersLateDescending", "abcdefghiX", "ABCDEFGHIy", true, false, true},
        OrderCase{"LongTextTie", "abcdefghijk", "ABCDEFGHIJK", false, false, false},
        OrderCase{"PrefixComesFirst", "abcdefgh", "abcdefghi", false, true, false},
        OrderCase{"ShorterPrefixComesFirst", "abcdefg", "abcdefgh", false, true, false},
        OrderCase{"EmptyTextFirst", "", "a", false, true, false},
        OrderCase{"HighBytesCompareUnsigned", "\xc3\xa9", "z", false, false, true},
        OrderCase{"IntegersByValue", 10, 2, false, false, true},
        OrderCase{"IntegersByValueDescending", 10, 2, true, true, false},
        OrderCase{"NegativeIntegers", -5, 3, false, true, false},
        OrderCase{"DoublesByValue", 1.25, 1.5, false, true, false},
        OrderCase{"EqualIntegersTie", 7, 7, false, false, false},
        OrderCase{"AbsentBeforeNumber", kAbsent, 0, false, true, false},
        OrderCase{"AbsentAfterNumberDescending", kAbsent, 0, true, false, true},
        OrderCase{"AbsentBeforeText", kAbsent, "a", false, true, false},
        OrderCase{"AbsentAfterTextDescending", kAbsent, "a", true, false, true},
        OrderCase{"BothAbsentTie", kAbsent, kAbsent, false, false, false},
        OrderCase{"FalseBeforeTrue", false, true, false, true, false},
        // Values of different JSON types order by type before value: an int
        // comes before any double, whatever the numbers.
        OrderCase{"IntBeforeDoubleByType", 2, 1.5, false, true, false},
        // The first entry's member alone chooses the text branch: "10" vs 9
        // compares texts ("10" < "9"), 9 vs "10" compares types (int < string).
        // Both claim to come first: the rule is not a strict ordering here.
        OrderCase{"FirstEntryPicksTextBranch", "10", 9, false, true, true},
        OrderCase{"TextAgainstNumberDescending", "10", 9, true, false, false}),
    CaseName<OrderCase>);

// Shares its suite name with the fixture above without using it: the parameterised tests run under
// Rule/OrderingTest, which is a separate suite to GoogleTest.
TEST(OrderingTest, CompareByKeyUsesTheNamedMemberAndTheDirection) {
    JsonCompare compare = By(kMember, false);
    Json::Value a = Entry(0, 1);
    Json::Value b = Entry(1, 2);
    // The second member orders the pair the opposite way to kMember: 1 before 2 there, but "z"
    // after "a" here. If CompareByKey used the comparator's stored key and not its argument, the
    // next expectations would fail.
    a["other"] = "z";
    b["other"] = "a";
    EXPECT_TRUE(compare.Compare(a, b));
    EXPECT_FALSE(compare.CompareByKey(a, b, "other"));
    EXPECT_TRUE(compare.CompareByKey(b, a, "other"));
    compare.SetSortDecreasing(true);
    EXPECT_TRUE(compare.CompareByKey(a, b, "other"));
}

// A text on the first side makes the rule ask the second member for its text too. An object has no
// text form in JsonCpp, which throws, and the exception has to reach the caller and not be turned
// into an answer.
TEST(OrderingTest, TextAgainstObjectThrows) {
    const JsonCompare compare = By(kMember, false);
    Json::Value object(Json::objectValue);
    object["x"] = 1;
    EXPECT_THROW(compare.Compare(Entry(0, "a"), Entry(1, object)), Json::Exception);
}

TEST(JsonCompareTest, DefaultsAndSetters) {
    JsonCompare compare;
    EXPECT_EQ(compare.GetSortBy(), "");
    EXPECT_FALSE(compare.GetSortDecreasing());
    compare.SetSortBy("name");
    compare.SetSortDecreasing(true);
    EXPECT_EQ(compare.GetSortBy(), "name");
    EXPECT_TRUE(compare.GetSortDecreasing());
}

// ---------------------------------------------------------------------------
// Sorted pages.

struct SortCase {
    const char* name;
    std::vector<Json::Value> members;  // null: member absent
    bool decreasing;
    // Ids in sorted order, which are positions in members. For {"b", "A", "c"} ascending this is
    // {1, 0, 2}: "A" from position 1, then "b" from 0, then "c" from 2. Descending is not simply
    // the reverse when there are ties: {1, 5, 1, 3, 5, 1} gives {1, 4, 3, 0, 2, 5}, with both
    // fives and the three ones still in list order.
    std::vector<int> expectedIds;
};

void PrintTo(const SortCase& c, std::ostream* os) {
    *os << c.name;
}

class SortOrderTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortOrderTest, PageIsSorted) {
    const SortCase& c = GetParam();
    const std::vector<Json::Value> list = ListOf(c.members);
    const JsonCompare compare = By(kMember, c.decreasing);
    CountingCompare virtualCompare(kMember, c.decreasing);
    // The cast gives both list elements the type const JsonCompare*, without which the loop's
    // initializer list could not be deduced. The first pass uses the plain comparator, the second
    // the one whose Compare is overridden.
    for (const JsonCompare* used : {&compare, static_cast<const JsonCompare*>(&virtualCompare)}) {
        Json::Value out;
        ASSERT_EQ(JsonSorter(*used).SortAndFilterJsonByKey(out, kPage, list, 0, -1), 0);
        EXPECT_EQ(Ids(out[kPage]), c.expectedIds);
    }
}

// These rows feed each TEST_P of SortOrderTest, including the paging one defined further down,
// because GoogleTest combines tests and instantiations only when it initialises. A row added here
// is thus also cut into pages.
INSTANTIATE_TEST_SUITE_P(
    Rule, SortOrderTest,
    ::testing::Values(
        SortCase{"TextAscending", {"b", "A", "c"}, false, {1, 0, 2}},
        SortCase{"TextDescending", {"b", "A", "c"}, true, {2, 0, 1}},
        SortCase{"IntegersAscending", {10, 2, 33}, false, {1, 0, 2}},
        SortCase{"IntegersDescending", {10, 2, 33}, true, {2, 0, 1}},
        SortCase{"AbsentFirstAmongNumbers", {5, kAbsent, -3, kAbsent}, false, {1, 3, 2, 0}},
        SortCase{"AbsentLastAmongNumbers", {5, kAbsent, -3}, true, {0, 2, 1}},
        SortCase{"AbsentFirstAmongTexts", {"m", "b", kAbsent}, false, {2, 1, 0}},
        SortCase{"AbsentLastAmongTexts", {kAbsent, "m", "B"}, true, {1, 2, 0}}),
    CaseName<SortCase>);

// Pages of every size, cut one after another from offset 0, fit together into
// the whole list's order: no entry twice, none left out.
TEST_P(SortOrderTest, PagesOfEverySizeMakeUpTheWholeList) {
    const SortCase& c = GetParam();
    const std::vector<Json::Value> list = ListOf(c.members);
    const JsonCompare compare = By(kMember, c.decreasing);
    CountingCompare virtualCompare(kMember, c.decreasing);
    for (const JsonCompare* used : {&compare, static_cast<const JsonCompare*>(&virtualCompare)}) {
        const JsonSorter sorter(*used);
        for (std::size_t size = 1; size <= list.size(); ++size) {
            std::vector<int> joined;
            // The last page may be short: three entries in pages of two are asked for at offsets 0
            // and 2 and give two ids, then one. Each page is a separate sort, so ties must fall
            // the same way in each call or an id would appear twice or get lost in the joined
            // list.
            for (std::size_t offset = 0; offset < list.size(); offset += size) {
                Json::Value out;
                ASSERT_EQ(sorter.SortAndFilterJsonByKey(out, kPage, list, static_cast<int>(offset),
                                                        static_cast<int>(size)),
                          0);
                const std::vector<int> ids = Ids(out[kPage]);
                joined.insert(joined.end(), ids.begin(), ids.end());
            }
            EXPECT_EQ(joined, c.expectedIds) << "pages of " << size;
        }
    }
}

// Entries whose members compare equal keep the list's order, in both
// directions; the other entries still move.
INSTANTIATE_TEST_SUITE_P(
    OneOrder, SortOrderTest,
    ::testing::Values(
        SortCase{"NumberTiesAscending", {9, 0, 0, 0, 0, 0}, false, {1, 2, 3, 4, 5, 0}},
        SortCase{"NumberTiesDescending", {9, 0, 0, 0, 0, 0}, true, {0, 1, 2, 3, 4, 5}},
        SortCase{"NumberTiesAmidOthersDescending", {1, 5, 1, 3, 5, 1}, true, {1, 4, 3, 0, 2, 5}},
        SortCase{"CaseTiesAscending", {"b", "a", "A", "B", "a"}, false, {1, 2, 4, 0, 3}},
        SortCase{"CaseTiesDescending", {"b", "a", "A", "B", "a"}, true, {0, 3, 1, 2, 4}},
        SortCase{"LongCaseTiesAscending",
                 {"abcdefghiJ", "ABCDEFGHIj", "abcdefgh", "abcdefghij"},
                 false,
                 {2, 0, 1, 3}},
        SortCase{"LongCaseTiesDescending",
                 {"abcdefghiJ", "ABCDEFGHIj", "abcdefgh", "abcdefghij"},
                 true,
                 {0, 1, 3, 2}},
        SortCase{"AbsentTiesAscending", {kAbsent, 1, kAbsent, 1, kAbsent}, false, {0, 2, 4, 1, 3}},
        SortCase{"AbsentTiesDescending", {kAbsent, 1, kAbsent, 1, kAbsent}, true, {1, 3, 0, 2, 4}},
        SortCase{"AllEqual", {true, true, true, true}, true, {0, 1, 2, 3}}),
    CaseName<SortCase>);

TEST(SortTest, AbsentEntriesTieAmongThemselves) {
    // Two absent members tie: both come before every number, in list order.
    const std::vector<Json::Value> list = ListOf({5, kAbsent, -3, kAbsent, 8});
    Json::Value out;
    ASSERT_EQ(JsonSorter(By(kMember, false)).SortAndFilterJsonByKey(out, kPage, list, 0, 2), 0);
    EXPECT_THAT(Ids(out[kPage]), ElementsAre(1, 3));
}

TEST(SortTest, EmptySortKeyKeepsListOrderInEitherDirection) {
    const std::vector<Json::Value> list = ListOf({"c", 3, "a", kAbsent, "b"});
    for (bool decreasing : {false, true}) {
        Json::Value out;
        // Texts, a number and an absent member would change places if they were compared. Limit 3
        // from offset 1 must still give positions 1, 2 and 3, and the decreasing flag must not
        // reverse them.
        ASSERT_EQ(JsonSorter(By("", decreasing)).SortAndFilterJsonByKey(out, kPage, list, 1, 3), 0);
        EXPECT_THAT(Ids(out[kPage]), ElementsAre(1, 2, 3)) << "decreasing " << decreasing;
    }
}

// A thousand equal members are hard on a comparison that answers true for equal values, which can
// lead a sort past the ends of its range. Both directions are tried because turning "less" into
// "not less" for descending order would cause just that.
TEST(SortTest, EqualMembersOnALongListPageWithoutFault) {
    const std::vector<Json::Value> list = ListOf(std::vector<Json::Value>(1000, "same"));
    for (bool decreasing : {false, true}) {
        Json::Value out;
        ASSERT_EQ(
            JsonSorter(By(kMember, decreasing)).SortAndFilterJsonByKey(out, kPage, list, 10, 500),
            0);
        std::vector<int> expected(500);
        // The page starts at offset 10 and holds 500 entries; since ties keep list order, the ids
        // are simply 10 to 509.
        std::iota(expected.begin(), expected.end(), 10);
        EXPECT_EQ(Ids(out[kPage]), expected);
    }
}

TEST(SortTest, CallersListIsUnchanged) {
    const std::vector<Json::Value> list = ListOf({"b", 4, kAbsent, "A", 1.5});
    // Copying a JsonCpp value copies its whole content, so this snapshot shares nothing with the
    // list and would reveal a change inside an entry as well as a change of order.
    const std::vector<Json::Value> before = list;
    Json::Value out;
    ASSERT_EQ(JsonSorter(By(kMember, true)).SortAndFilterJsonByKey(out, kPage, list, 0, -1), 0);
    EXPECT_EQ(list, before);
}

TEST(SortTest, PageHoldsWholeCopiesOfTheEntries) {
    std::vector<Json::Value> list = ListOf({"b", "a"});
    list[0]["extra"]["nested"] = Json::Value(Json::arrayValue);
    list[0]["extra"]["nested"].append(42);
    Json::Value out;
    ASSERT_EQ(JsonSorter(By(kMember, false)).SortAndFilterJsonByKey(out, kPage, list, 0, -1), 0);
    // Compares entire entries and not just ids, so a page that dropped or flattened the nested
    // array would fail. The indexes cross because "a" stands second in the list but comes first in
    // the page.
    EXPECT_EQ(out[kPage][0], list[1]);
    EXPECT_EQ(out[kPage][1], list[0]);
}

// ---------------------------------------------------------------------------
// Paging arithmetic, the same for FilterJson on a list in order and for the
// sort on a shuffled list, through the member cache and the virtual call.

struct PageCase {
    const char* name;
    int offset;
    // The largest number of entries wanted; -1 asks for all that remain after the offset. Zero is
    // left out of this table because it changes what is written, and it has tests of its own.
    int limit;
    std::vector<int> expectedIds;
};

void PrintTo(const PageCase& c, std::ostream* os) {
    *os << c.name;
}

class PagingTest : public ::testing::TestWithParam<PageCase> {};

// The members run from "e" down to "a", so sorting would reverse the list. The expected ids still
// rise from the offset, which shows that FilterJson slices without consulting the comparator.
TEST_P(PagingTest, FilterJsonSlicesInListOrder) {
    const PageCase& c = GetParam();
    const std::vector<Json::Value> list = ListOf({"e", "d", "c", "b", "a"});
    // Starts as a text to check that the result replaces the old value and its type, and is not
    // added to what was there.
    Json::Value out = "previous content";
    ASSERT_EQ(JsonSorter(By(kMember, false)).FilterJson(out, list, c.offset, c.limit), 0);
    ASSERT_TRUE(out.isArray());
    EXPECT_EQ(Ids(out), c.expectedIds);
}

TEST_P(PagingTest, SortedPageAndItsMembers) {
    const PageCase& c = GetParam();
    // Each id is its member, so sorting by the member puts ids 0..4 in order.
    std::vector<Json::Value> list;
    for (int id : {3, 0, 4, 1, 2}) {
        list.push_back(Entry(id, id));
    }
    const JsonCompare compare = By(kMember, false);
    CountingCompare virtualCompare(kMember, false);
    for (const JsonCompare* used : {&compare, static_cast<const JsonCompare*>(&virtualCompare)}) {
        Json::Value out;
        out["other"] = "kept";
        ASSERT_EQ(JsonSorter(*used).SortAndFilterJsonByKey(out, kPage, list, c.offset, c.limit), 0);
        EXPECT_EQ(Ids(out[kPage]), c.expectedIds);
        EXPECT_EQ(out["total"].type(), Json::uintValue);
        // With a nonzero limit, total is the number of entries in this page and not the size of
        // the list: offset 3 with limit 10 on five entries gives 2.
        EXPECT_EQ(out["total"].asUInt(), c.expectedIds.size());
        EXPECT_EQ(out["offset"].type(), Json::intValue);
        // The offset is written back as it was asked for, even past the end: offset 9 on five
        // entries is reported as 9, beside an empty page and a total of 0.
        EXPECT_EQ(out["offset"].asInt(), c.offset);
        EXPECT_EQ(out["other"], "kept");
        // Four members: the unrelated "other" that was there before, plus the page, total and
        // offset.
        EXPECT_EQ(out.size(), 4u);
    }
}

// An offset at or past the end is a success with an empty page, not an error. The INT_MAX rows
// guard the end calculation: 2 + INT_MAX does not fit in an int, so the limit has to be held
// against the entries that remain and not simply added to the offset.
INSTANTIATE_TEST_SUITE_P(Paging, PagingTest,
                         ::testing::Values(PageCase{"Middle", 1, 2, {1, 2}},
                                           PageCase{"First", 0, 1, {0}},
                                           PageCase{"LimitPastEnd", 3, 10, {3, 4}},
                                           PageCase{"Everything", 0, -1, {0, 1, 2, 3, 4}},
                                           PageCase{"RestFromOffset", 2, -1, {2, 3, 4}},
                                           PageCase{"ExactlyToEnd", 3, 2, {3, 4}},
                                           PageCase{"OffsetAtEnd", 5, -1, {}},
                                           PageCase{"OffsetPastEnd", 9, 3, {}},
                                           PageCase{"SumOverflowsInt", 2, INT_MAX, {2, 3, 4}},
                                           PageCase{"LastWithHugeLimit", 4, INT_MAX, {4}},
                                           PageCase{"HugeOffsetAndLimit", INT_MAX, INT_MAX, {}}),
                         CaseName<PageCase>);

TEST(PagingTest, EmptyList) {
    const std::vector<Json::Value> list;
    Json::Value out;
    ASSERT_EQ(JsonSorter(By(kMember, false)).SortAndFilterJsonByKey(out, kPage, list, 0, -1), 0);
    // Checked separately because Ids gives an empty vector for a null page as well, and callers
    // are to get a real empty array.
    EXPECT_TRUE(out[kPage].isArray());
    EXPECT_THAT(Ids(out[kPage]), IsEmpty());
    // The unsigned suffix matters: JsonCpp compares types before values, so a signed 0 would not
    // equal the unsigned total.
    EXPECT_EQ(out["total"], 0u);
    EXPECT_EQ(out["offset"], 0);
}

// FilterJson treats limit 0 as an ordinary empty slice and replaces the old object with an empty
// array. SortAndFilterJsonByKey gives the same limit another meaning: it writes the list size and
// no page.
TEST(PagingTest, FilterJsonLimitZeroGivesEmptyArray) {
    const std::vector<Json::Value> list = ListOf({1, 2, 3, 4, 5});
    Json::Value out = ListOf({9})[0];
    ASSERT_EQ(JsonSorter(By("", false)).FilterJson(out, list, 1, 0), 0);
    EXPECT_EQ(out, Json::Value(Json::arrayValue));
}

struct InvalidCase {
    const char* name;
    int offset;
    int limit;
};

void PrintTo(const InvalidCase& c, std::ostream* os) {
    *os << c.name;
}

class InvalidPageTest : public ::testing::TestWithParam<InvalidCase> {};

// Refused arguments must give -1 before anything is written, from both the sorting and the slicing
// call. The two calls share one output, so a trace left by the first would also spoil the checks
// on the second.
TEST_P(InvalidPageTest, RefusedAndOutputUntouched) {
    const InvalidCase& c = GetParam();
    const std::vector<Json::Value> list = ListOf({2, 1, 3});
    Json::Value filled(Json::objectValue);
    filled[kPage] = "old page";
    filled["total"] = 77;
    // The null start matters as much as the filled one: merely indexing a null value by name turns
    // it into an object, so even an early lookup of a member in the output would be noticed.
    for (const Json::Value& before : {Json::Value(), filled}) {
        const JsonCompare compare = By(kMember, false);
        const JsonSorter sorter(compare);
        Json::Value out = before;
        EXPECT_EQ(sorter.SortAndFilterJsonByKey(out, kPage, list, c.offset, c.limit), -1);
        EXPECT_EQ(out, before);
        EXPECT_EQ(out.type(), before.type());
        EXPECT_EQ(sorter.FilterJson(out, list, c.offset, c.limit), -1);
        EXPECT_EQ(out.type(), before.type());
        EXPECT_EQ(out, before);
    }
}

// Pairs the values just outside the allowed range, offset -1 and limit -2, with the extremes of
// int. A limit of -1 is valid, which is why the refused limits begin at -2.
INSTANTIATE_TEST_SUITE_P(Paging, InvalidPageTest,
                         ::testing::Values(InvalidCase{"NegativeOffset", -1, 1},
                                           InvalidCase{"MinOffset", INT_MIN, -1},
                                           InvalidCase{"LimitBelowMinusOne", 0, -2},
                                           InvalidCase{"MinLimit", 0, INT_MIN},
                                           InvalidCase{"BothBad", -1, -2}),
                         CaseName<InvalidCase>);

// ---------------------------------------------------------------------------
// Which members are written.

TEST(MembersTest, LimitZeroWritesOnlyTheListSize) {
    // Five entries with offset 2 and limit 0 must report a total of 5: in this mode total is the
    // size of the whole list and the offset does not reduce it. An existing page member stays, and
    // no offset is written.
    const std::vector<Json::Value> list = ListOf({3, 1, 2, 5, 4});
    Json::Value out(Json::objectValue);
    out[kPage] = "kept";
    ASSERT_EQ(JsonSorter(By(kMember, false)).SortAndFilterJsonByKey(out, kPage, list, 2, 0), 0);
    EXPECT_EQ(out[kPage], "kept");
    EXPECT_EQ(out["total"].type(), Json::uintValue);
    EXPECT_EQ(out["total"], 5u);
    EXPECT_FALSE(out.isMember("offset"));
    EXPECT_EQ(out.size(), 2u);
}

TEST(MembersTest, LimitZeroOnNullOutputMakesAnObject) {
    const std::vector<Json::Value> list = ListOf({3, 1});
    Json::Value out;
    // Offset 9 lies past the two entries, yet the total is still 2, because limit 0 reports the
    // list and not a slice. The null output becomes an object holding that one member.
    ASSERT_EQ(JsonSorter(By(kMember, false)).SortAndFilterJsonByKey(out, kPage, list, 9, 0), 0);
    Json::Value expected(Json::objectValue);
    expected["total"] = 2u;
    EXPECT_EQ(out, expected);
}

TEST(MembersTest, KeyNamedLikeALaterMemberIsOverwritten) {
    const std::vector<Json::Value> list = ListOf({3, 1, 2});
    const JsonCompare compare = By(kMember, false);
    const JsonSorter sorter(compare);
    Json::Value out;
    // Page, total and offset are written so that the two numbers win over a page stored under the
    // same name. From offset 1 of three entries two remain, so the array first meant for "total"
    // ends as the number 2, and just two members exist.
    ASSERT_EQ(sorter.SortAndFilterJsonByKey(out, "total", list, 1, -1), 0);
    EXPECT_EQ(out["total"], 2u);
    EXPECT_EQ(out["offset"], 1);
    EXPECT_EQ(out.size(), 2u);

    out = Json::Value();
    ASSERT_EQ(sorter.SortAndFilterJsonByKey(out, "offset", list, 1, -1), 0);
    EXPECT_EQ(out["total"], 2u);
    EXPECT_EQ(out["offset"], 1);
    EXPECT_EQ(out.size(), 2u);
}

TEST(MembersTest, FailedComparisonLeavesOutputUntouched) {
    const std::vector<Json::Value> list = ListOf({"d", "c", "b", "a", "e", "f"});
    Json::Value before(Json::objectValue);
    before[kPage] = "old";
    // Any sort of six entries makes at least five comparisons.
    for (int throwOn : {1, 3, 5}) {
        // A fresh comparator for each pass, so that its call count starts at zero and the chosen
        // call is reached within this sort: at its first comparison, in the middle, or at the
        // fifth.
        const ThrowingCompare compare(throwOn);
        Json::Value out = before;
        EXPECT_THROW(JsonSorter(compare).SortAndFilterJsonByKey(out, kPage, list, 0, -1),
                     std::runtime_error)
            << "throw on call " << throwOn;
        // The sort has to finish on data of its own before the output is touched; writing the page
        // while still comparing would leave it half filled when the exception passes through.
        EXPECT_EQ(out, before);
    }
}

TEST(MembersTest, EntryThatIsNotAnObjectThrowsBeforeAnyWrite) {
    // Member access on an integer entry is refused by the JSON library.
    const std::vector<Json::Value> list = {Entry(0, 1), Json::Value(5)};
    Json::Value before(Json::objectValue);
    before["other"] = true;
    for (bool derived : {false, true}) {
        const JsonCompare plain = By(kMember, false);
        const CountingCompare forwarding(kMember, false);
        // Both operands are const lvalues and the derived one converts to a reference to its base,
        // so nothing is copied or sliced and the overridden Compare stays in use in the second
        // pass.
        const JsonCompare& compare = derived ? forwarding : plain;
        Json::Value out = before;
        EXPECT_THROW(JsonSorter(compare).SortAndFilterJsonByKey(out, kPage, list, 0, -1),
                     Json::Exception);
        EXPECT_EQ(out, before);
    }
}

// ---------------------------------------------------------------------------
// Derived comparators and the sorter's reference.

TEST(DerivedCompareTest, OverriddenCompareDecidesTheOrder) {
    const std::vector<Json::Value> list = ListOf({"ccc", "a", "bbbb", "dd"});
    const LengthCompare compare;
    Json::Value out;
    ASSERT_EQ(JsonSorter(compare).SortAndFilterJsonByKey(out, kPage, list, 0, -1), 0);
    // The lengths are 3, 1, 4 and 2, giving ids 1, 3, 0, 2. Ordering by letters would give 1, 2,
    // 0, 3, so this fails if the sorter uses the built-in rule on the stored key and bypasses the
    // override.
    EXPECT_THAT(Ids(out[kPage]), ElementsAre(1, 3, 0, 2));
}

TEST(DerivedCompareTest, TiesOfAnOverriddenCompareKeepListOrder) {
    // Lengths 3, 1, 2, 2, 1, 3: each length's entries stay in list order.
    const std::vector<Json::Value> list = ListOf({"ccc", "a", "bb", "dd", "e", "fff"});
    const LengthCompare compare;
    const JsonSorter sorter(compare);
    Json::Value out;
    ASSERT_EQ(sorter.SortAndFilterJsonByKey(out, kPage, list, 0, -1), 0);
    EXPECT_THAT(Ids(out[kPage]), ElementsAre(1, 4, 2, 3, 0, 5));
    ASSERT_EQ(sorter.SortAndFilterJsonByKey(out, kPage, list, 1, 2), 0);
    // The whole order is 1, 4, 2, 3, 0, 5. This page begins inside the pair of length 1 and ends
    // inside the pair of length 2, so it is right only if the ties at both edges are settled by
    // list position.
    EXPECT_THAT(Ids(out[kPage]), ElementsAre(4, 2));
    ASSERT_EQ(sorter.SortAndFilterJsonByKey(out, kPage, list, 3, 2), 0);
    EXPECT_THAT(Ids(out[kPage]), ElementsAre(3, 0));
}

// Other modules copy-initialise the sorter from their comparator.
TEST(DerivedCompareTest, SorterCopyInitialisesFromItsComparator) {
    static_assert(std::is_convertible<const JsonCompare&, JsonSorter>::value,
                  "JsonSorter(const JsonCompare&) must not be explicit");
    const std::vector<Json::Value> list = ListOf({"b", "a"});
    const JsonCompare compare = By(kMember, false);
    // Copy-initialisation compiles only while the constructor is not explicit, which the assertion
    // above states with a clearer message. The comparator is a named variable because the sorter
    // goes on referring to it.
    const JsonSorter sorter = compare;
    Json::Value out;
    ASSERT_EQ(sorter.SortAndFilterJsonByKey(out, kPage, list, 0, -1), 0);
    EXPECT_THAT(Ids(out[kPage]), ElementsAre(1, 0));
}

TEST(DerivedCompareTest, SorterCallsCompareWithArgumentsInOrder) {
    class RecordingCompare : public JsonCompare {
    public:
        bool Compare(const Json::Value& first, const Json::Value& second) const override {
            // Packs both ids into one number to show the argument order: entries 1 and 2 give 12,
            // while swapped arguments would give 21.
            seen.push_back(first[kId].asInt() * 10 + second[kId].asInt());
            return true;
        }
        mutable std::vector<int> seen;
    } compare;
    const JsonSorter sorter(compare);
    EXPECT_TRUE(sorter(Entry(1, kAbsent), Entry(2, kAbsent)));
    EXPECT_THAT(compare.seen, ElementsAre(12));
}

TEST(DerivedCompareTest, SorterSeesLaterChangesOfItsComparator) {
    const std::vector<Json::Value> list = ListOf({"b", "a", "c"});
    JsonCompare compare;
    const JsonSorter sorter(compare);
    // Copying a sorter must keep its link to the same comparator. The later setter calls are
    // therefore expected to act through the copy and the original alike; a sorter that stored the
    // settings at construction would go on returning list order.
    const JsonSorter copy = sorter;
    Json::Value out;
    ASSERT_EQ(copy.SortAndFilterJsonByKey(out, kPage, list, 0, -1), 0);
    EXPECT_THAT(Ids(out[kPage]), ElementsAre(0, 1, 2));
    compare.SetSortBy(kMember);
    ASSERT_EQ(copy.SortAndFilterJsonByKey(out, kPage, list, 0, -1), 0);
    EXPECT_THAT(Ids(out[kPage]), ElementsAre(1, 0, 2));
    compare.SetSortDecreasing(true);
    ASSERT_EQ(sorter.SortAndFilterJsonByKey(out, kPage, list, 0, -1), 0);
    EXPECT_THAT(Ids(out[kPage]), ElementsAre(2, 0, 1));
}

TEST(SortAndMaskJsonTest, TouchesNothing) {
    std::vector<Json::Value> list = ListOf({"b", "a"});
    const std::vector<Json::Value> listBefore = list;
    Json::Value out(Json::objectValue);
    out["x"] = 1;
    // Taken before the request is built from the same value, so the comparison covers both the
    // construction of the request and the call itself.
    const Json::Value outBefore = out;
    JsonCompare compare = By(kMember, true);
    orvahost::Request request(out);
    EXPECT_EQ(SortAndMaskJson(out, kPage, list, request, compare), 0);
    EXPECT_EQ(out, outBefore);
    EXPECT_EQ(list, listBefore);
    EXPECT_EQ(compare.GetSortBy(), kMember);
    EXPECT_TRUE(compare.GetSortDecreasing());
}

// ---------------------------------------------------------------------------
// Property: on lists whose member has one JSON type, every page equals the
// same page cut from a stable sort of a copy of the whole list, entry for entry.

enum class MemberKind { kInt, kUInt, kDouble, kText, kLongText, kBool, kCount };

// Draws from small ranges so that equal members are frequent, as ties are where an unstable or
// wrongly cut page would show. The generator is passed by reference, so successive calls continue
// one sequence.
Json::Value RandomMember(MemberKind kind, std::mt19937& random) {
    switch (kind) {
        case MemberKind::kInt:
            return std::uniform_int_distribution<int>(-20, 20)(random);
        case MemberKind::kUInt:
            return std::uniform_int_distribution<unsigned>(0, 40)(random);
        case MemberKind::kDouble:
            // Quarters are exact in binary, so equal draws give equal doubles: 5 becomes 1.25 each
            // time.
            return std::uniform_int_distribution<int>(-30, 30)(random) / 4.0;
        case MemberKind::kBool:
            return std::uniform_int_distribution<int>(0, 1)(random) == 1;
        case MemberKind::kText: {
            // Few letters of both cases, so that case-only ties are common.
            std::string text(std::uniform_int_distribution<int>(1, 3)(random), 'a');
            for (char& letter : text) {
                letter =
                    static_cast<char>("aAbBcC"[std::uniform_int_distribution<int>(0, 5)(random)]);
            }
            return text;
        }
        case MemberKind::kLongText: {
            // Long enough to tie on the first eight bytes and differ later.
            static const char* const kPieces[] = {"a", "A", "b", "\xc3\xa9", "ab"};
            std::string text;
            // Five to twelve pieces of one or two bytes give texts of 5 to 24 bytes, so lengths on
            // both sides of eight occur. The two-byte piece brings in bytes above 127 and is
            // appended whole, which keeps the text valid UTF-8.
            const int pieces = std::uniform_int_distribution<int>(5, 12)(random);
            for (int i = 0; i < pieces; ++i) {
                text += kPieces[std::uniform_int_distribution<int>(0, 4)(random)];
            }
            return text;
        }
        case MemberKind::kCount:
            break;
    }
    return Json::Value();
}

TEST(PropertyTest, PagesMatchSortThenSlice) {
    // A fixed seed repeats the same lists on each run with the same standard library, so the round
    // number in a failure message is enough to find the list again.
    std::mt19937 random(20240611);
    constexpr int kKinds = static_cast<int>(MemberKind::kCount);
    // Six kinds taken in turn over 600 rounds give each kind 100 lists. One list holds a single
    // kind, because the rule is a consistent ordering only while the types agree.
    for (int round = 0; round < 100 * kKinds; ++round) {
        const MemberKind kind = static_cast<MemberKind>(round % kKinds);
        const int size = std::uniform_int_distribution<int>(0, 300)(random);
        std::vector<Json::Value> members;
        for (int i = 0; i < size; ++i) {
            members.push_back(RandomMember(kind, random));
        }
        const std::vector<Json::Value> list = ListOf(members);
        const bool decreasing = random() % 2 == 1;
        // The offset may run up to three past the end, and the limit from -1 through 0 to more
        // than the list holds, so empty, short, counting and unlimited pages all lie within the
        // drawn ranges.
        const int offset = std::uniform_int_distribution<int>(0, size + 3)(random);
        const int limit = std::uniform_int_distribution<int>(-1, size + 3)(random);

        const JsonCompare plain = By(kMember, decreasing);
        const CountingCompare derived(kMember, decreasing);
        std::vector<Json::Value> reference = list;
        // The reference uses the sorter as the comparison object of std::stable_sort. It depends
        // on the ordering rule alone and not on the page selection under test.
        std::stable_sort(reference.begin(), reference.end(), JsonSorter(plain));
        // Clamping the offset first keeps the slice within the list. With 10 entries, offset 8 and
        // limit 5, first is 8 and end is min(13, 10) = 10, so two entries are expected; offset 12
        // gives first = end = 10 and an empty page.
        const std::size_t first = std::min<std::size_t>(offset, reference.size());
        const std::size_t end =
            limit < 0 ? reference.size()
                      : std::min<std::size_t>(first + static_cast<std::size_t>(limit), list.size());

        for (const JsonCompare* used : {&plain, static_cast<const JsonCompare*>(&derived)}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " size " << size << " offset "
                                              << offset << " limit " << limit << " decreasing "
                                              << decreasing << " derived " << (used == &derived));
            const JsonSorter sorter(*used);
            Json::Value out;
            ASSERT_EQ(sorter.SortAndFilterJsonByKey(out, kPage, list, offset, limit), 0);
            // Limit 0 is checked apart: total is then the list size and not the slice length, and
            // no page exists to compare. The isMember test comes before the lookup of the page
            // below, which would itself create the member in a non-const value.
            if (limit == 0) {
                EXPECT_EQ(out["total"], list.size());
                EXPECT_FALSE(out.isMember(kPage));
                continue;
            }
            const Json::Value& page = out[kPage];
            ASSERT_EQ(page.size(), end - first);
            EXPECT_EQ(out["total"], end - first);
            EXPECT_EQ(out["offset"], offset);
            for (Json::ArrayIndex i = 0; i < page.size(); ++i) {
                // Ties too: equal members keep the list's order.
                EXPECT_EQ(page[i], reference[first + i])
                    << "position " << i << ": " << page[i][kMember] << " vs "
                    << reference[first + i][kMember];
            }
        }
    }
}

// Pages cut one after another, of sizes 1, 3, 7 and 50, join into the stable
// order of the whole list, on lists full of ties: small numbers, texts that
// differ only in case, long texts that tie on their first bytes. The long list
// takes its first pages from the heap of a small page and the later ones from
// the selection of a deep page.
TEST(PropertyTest, ConsecutivePagesJoinIntoTheWholeOrder) {
    struct Run {
        std::size_t entries;
        std::vector<int> pageSizes;
    };
    // The short list is cut at four page sizes, down to one entry per page, which means 400 sorts
    // for a single pass. The long list is cut just by 50, giving 80 pages with offsets up to 3950.
    const Run kRuns[] = {{400, {1, 3, 7, 50}}, {4000, {50}}};
    const MemberKind kKinds[] = {MemberKind::kInt, MemberKind::kText, MemberKind::kLongText};
    std::mt19937 random(9);
    for (const Run& run : kRuns) {
        for (MemberKind kind : kKinds) {
            std::vector<Json::Value> members;
            for (std::size_t i = 0; i < run.entries; ++i) {
                // Whole numbers are drawn from 0 to 9 here and not from RandomMember's wider
                // range. With 400 entries each value then occurs about 40 times, so many page
                // borders fall inside a run of equal members.
                members.push_back(
                    kind == MemberKind::kInt
                        ? Json::Value(std::uniform_int_distribution<int>(0, 9)(random))
                        : RandomMember(kind, random));
            }
            const std::vector<Json::Value> list = ListOf(members);
            for (bool decreasing : {false, true}) {
                const JsonCompare plain = By(kMember, decreasing);
                const CountingCompare derived(kMember, decreasing);
                std::vector<Json::Value> stable = list;
                std::stable_sort(stable.begin(), stable.end(), JsonSorter(plain));
                std::vector<int> expected;
                for (const Json::Value& entry : stable) {
                    expected.push_back(entry[kId].asInt());
                }
                for (const JsonCompare* used :
                     {&plain, static_cast<const JsonCompare*>(&derived)}) {
                    const JsonSorter sorter(*used);
                    Json::Value whole;
                    ASSERT_EQ(sorter.SortAndFilterJsonByKey(whole, kPage, list, 0, -1), 0);
                    // Sorting everything at once must already match the stable order. If this
                    // fails too, the fault is in the ordering and not in how pages are cut.
                    EXPECT_EQ(Ids(whole[kPage]), expected);
                    for (int size : run.pageSizes) {
                        SCOPED_TRACE(::testing::Message()
                                     << run.entries << " entries, kind " << static_cast<int>(kind)
                                     << ", pages of " << size << ", decreasing " << decreasing
                                     << ", derived " << (used == &derived));
                        std::vector<int> joined;
                        for (int offset = 0; offset < static_cast<int>(list.size());
                             offset += size) {
                            Json::Value out;
                            ASSERT_EQ(sorter.SortAndFilterJsonByKey(out, kPage, list, offset, size),
                                      0);
                            const std::vector<int> ids = Ids(out[kPage]);
                            joined.insert(joined.end(), ids.begin(), ids.end());
                        }
                        EXPECT_EQ(joined, expected);
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Mixed member types make the rule inconsistent. The sort must stay inside the
// list (the sanitizer build checks every access) and within O(n log n)
// comparisons, and the member cache must give what the virtual path gives.

// Without absent members nothing is below every other member, so an
// introsort's unguarded insertion has nothing to stop it at the list's start.
std::vector<Json::Value> MixedList(std::size_t size, bool withAbsent) {
    // Each of the two lists has its own fixed seed, so both are the same on each run with a given
    // standard library but differ from one another.
    std::mt19937 random(withAbsent ? 7 : 8);
    std::vector<Json::Value> members;
    members.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Both numbers are drawn on each pass, even where number goes unused, so the kind chosen
        // never changes how much of the random sequence an entry consumes.
        const int choice = std::uniform_int_distribution<int>(0, 6)(random);
        const int number = std::uniform_int_distribution<int>(0, 200)(random);
        switch (choice) {
            case 0:
                members.emplace_back(std::to_string(number));  // "10" before "9"
                break;
            case 1:
                members.emplace_back(number);
                break;
            case 2:
                members.emplace_back(number / 3.0);
                break;
            case 3:
                members.emplace_back(static_cast<unsigned>(number));
                break;
            case 4:
                members.emplace_back(number % 2 == 0);
                break;
            case 5:
                // Texts of zero to three equal letters. Number 29 gives length 29 % 4 = 1 and
                // letter 'a' + 3, so "d"; a multiple of four gives a text without letters.
                members.emplace_back(std::string(number % 4, static_cast<char>('a' + number % 26)));
                break;
            default:
                if (withAbsent) {
                    // Adds a null, which ListOf turns into an entry without the member.
                    members.emplace_back();
                } else {
                    members.emplace_back("");
                }
                break;
        }
    }
    return ListOf(members);
}

class MixedTypesTest : public ::testing::TestWithParam<bool> {};

// Mixed types have no single right order, so no ids are written down as expected. What is checked
// is what must hold regardless: the number of comparisons, the page size, no repeated entry, and
// agreement between the two ways of comparing.
TEST_P(MixedTypesTest, BoundedComparisonsAndNoStrayAccess) {
    constexpr std::size_t kSize = 100000;
    const std::vector<Json::Value> list = MixedList(kSize, GetParam());
    // Heap selection and merge sort stay near 2 n log2 n; an introsort driven
    // quadratic by the inconsistent answers goes far beyond.
    const double bound = 4.0 * kSize * std::log2(static_cast<double>(kSize));
    struct Page {
        int offset;
        int limit;
        std::size_t expected;
    };
    // The pages are the whole list, a small one at the front, one from the middle and one that
    // runs off the end with 10 of its 50 entries left. kSize - 10 fits the int member without a
    // narrowing error only because kSize is a compile-time constant.
    for (const Page& p :
         {Page{0, -1, kSize}, Page{0, 50, 50}, Page{50000, 50, 50}, Page{kSize - 10, 50, 10}}) {
        for (bool decreasing : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "offset " << p.offset << " limit " << p.limit
                                              << " decreasing " << decreasing);
            // Created anew for each page and direction, so that calls() counts a single sort when
            // it is held against the bound.
            const CountingCompare counting(kMember, decreasing);
            Json::Value viaVirtual;
            ASSERT_EQ(JsonSorter(counting).SortAndFilterJsonByKey(viaVirtual, kPage, list, p.offset,
                                                                  p.limit),
                      0);
            EXPECT_LT(static_cast<double>(counting.calls()), bound);
            ASSERT_EQ(viaVirtual[kPage].size(), p.expected);
            const std::vector<int> ids = Ids(viaVirtual[kPage]);
            // A set drops duplicates, so it keeps the full size only if no entry was taken twice,
            // which is how a selection misled by contradictory answers would show.
            EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), p.expected);

            Json::Value viaCache;
            ASSERT_EQ(JsonSorter(By(kMember, decreasing))
                          .SortAndFilterJsonByKey(viaCache, kPage, list, p.offset, p.limit),
                      0);
            // The ids must match in order, not just as a set. With contradictory answers the
            // outcome depends on which pairs are compared, so changing how one path picks its
            // comparisons can break this match even when each single comparison is right.
            EXPECT_THAT(Ids(viaCache[kPage]), ElementsAreArray(ids));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, MixedTypesTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "WithAbsent" : "WithEmptyTexts";
                         });

}  // namespace
}  // namespace ORVA_ZEF
