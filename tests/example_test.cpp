// The example module, loaded by our host program beside libZEFServer.so as
// the appliance would load two modules, and called through it.

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include "host/host.h"
#include "tests/support/module_fixture.h"

namespace {

using zeftest::J;

// Checks what the list method of the example module sends back, mostly by running the host in a
// child process and comparing the JSON it prints. A test builds word lists with ListRequest, Ask
// turns them into one shell command and returns one parsed reply per output line, and the test
// matches replies to requests by index. That is why the number of replies is asserted before any
// of them is looked at. The last test loads the module into its own process instead and reads the
// table directly.
constexpr int kBadValue = 401;

// The command goes through a shell, so each word is wrapped in single quotes, inside which only
// the single quote itself is special. Such a quote closes the string, adds an escaped quote and
// opens the string again: it's becomes 'it'\''s'. JSON with double quotes, brackets or spaces thus
// reaches the host unchanged.
std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs one host process with both modules on the given requests (each one
// "API VERSION METHOD" followed by its NAME=JSON words) and returns its
// reply lines, parsed.
std::vector<Json::Value> Ask(const std::string& root,
                             const std::vector<std::vector<std::string>>& requests) {
    std::string command = Quoted(ZEF_HOST_PATH) + " --root " + Quoted(root) + " --module " +
                          Quoted(ZEF_MODULE_PATH) + " --module " + Quoted(ZEF_EXAMPLE_PATH);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // A bare -- parts one request from the next, so all of them run in one host process.
        command += i == 0 ? " " : " -- ";
        for (const std::string& word : requests[i]) {
            command += Quoted(word) + " ";
        }
    }
    // popen reads stdout alone; this keeps the host's stderr out of the test's own output.
    command += " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 4096> buffer;
    std::size_t n;
    // A block may come back short, so only the n bytes read are appended; 0 ends the loop.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) {
        out.append(buffer.data(), n);
    }
    // release() gives up ownership first, or the deleter would close the same pipe again. pclose
    // also waits for the host to exit; a host that died early shows up as missing replies.
    pclose(pipe.release());
    std::vector<Json::Value> replies;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        replies.push_back(J(line));
    }
    return replies;
}

// With empty params the request is a plain list call that leaves everything to the method's
// defaults.
std::vector<std::string> ListRequest(const std::vector<std::string>& params) {
    std::vector<std::string> words = {"ORVA.ZEF.Example", "1", "list"};
    words.insert(words.end(), params.begin(), params.end());
    return words;
}

// Keeps the order of the reply, so one string comparison checks both which shares are on a page
// and how they are sorted. An empty or null array gives an empty string.
std::string Names(const Json::Value& shares) {
    std::string names;
    for (const Json::Value& share : shares) {
        names += (names.empty() ? "" : ",") + share["name"].asString();
    }
    return names;
}

// GoogleTest makes a new fixture object for each test, so root_ lives for one test and is shared
// by the Ask calls within it.
class ExampleModule : public ::testing::Test {
protected:
    zeftest::TempRoot root_;
};

// The order of the requests matters: enable is false in the first get and true in the last only
// because the set runs between them in the same host.
TEST_F(ExampleModule, AnswersBesideTheServerModuleInOneRun) {
    const std::vector<Json::Value> replies =
        Ask(root_.Path(), {{"ORVA.ZEF.Server", "1", "get"},
                           ListRequest({"limit=1"}),
                           {"ORVA.ZEF.Server", "1", "set", "enable=true"},
                           {"ORVA.ZEF.Server", "1", "get"}});
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0], J(R"({"success":true,"data":{"enable":false,"is_multi_client":true}})"));
    EXPECT_EQ(replies[1]["data"]["shares"].size(), 1u) << replies[1];
    EXPECT_EQ(replies[2], J(R"({"success":true,"data":null})"));
    EXPECT_EQ(replies[3]["data"]["enable"], Json::Value(true)) << replies[3];
}

// A limit of -1 means no limit: with offset 4 it still gives the fifth share. The row with the
// largest int twice would overflow if offset and limit were added as int, since the sum is
// 4294967294.
TEST_F(ExampleModule, SortsAndPages) {
    struct Case {
        std::vector<std::string> params;
        const char* names;  // the page, in order
        // The entries on the page, not the shares in all: offset 1 with limit 2 expects 2, though
        // there are five shares.
        int total;
        // Comes back as asked even beyond the end: offset 5 expects 5 with an empty page.
        int offset;
    };
    // By name the order ignores case ("Docs" after "backup"); by size the
    // largest share is beyond 32 bits.
    const Case kCases[] = {
        {{}, "backup,Docs,homes,Media,photos", 5, 0},
        {{"sort_direction=\"desc\""}, "photos,Media,homes,Docs,backup", 5, 0},
        {{"sort_by=\"size\""}, "Docs,homes,backup,photos,Media", 5, 0},
        {{"sort_by=\"size\"", "sort_direction=\"desc\""}, "Media,photos,backup,homes,Docs", 5, 0},
        {{"offset=1", "limit=2"}, "Docs,homes", 2, 1},
        {{"sort_by=\"size\"", "sort_direction=\"desc\"", "offset=3", "limit=10"},
         "homes,Docs",
         2,
         3},
        {{"limit=-1", "offset=4"}, "photos", 1, 4},
        {{"offset=5"}, "", 0, 5},
        {{"offset=2147483647", "limit=2147483647"}, "", 0, 2147483647},
        // Absent and null are the same to the host's request.
        {{"sort_by=null", "offset=null", "limit=null"}, "backup,Docs,homes,Media,photos", 5, 0},
    };
    std::vector<std::vector<std::string>> requests;
    for (const Case& c : kCases) {
        requests.push_back(ListRequest(c.params));
    }
    const std::vector<Json::Value> replies = Ask(root_.Path(), requests);
    ASSERT_EQ(replies.size(), std::size(kCases));
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const Case& c = kCases[i];
        const Json::Value& data = replies[i]["data"];
        SCOPED_TRACE(testing::PrintToString(c.params) + " -> " + replies[i].toStyledString());
        ASSERT_TRUE(replies[i]["success"].asBool());
        EXPECT_EQ(Names(data["shares"]), c.names);
        // Json::Value equality compares the stored type as well as the number, so the expected
        // value is built from an int, as the parser stores small numbers.
        EXPECT_EQ(data["total"], Json::Value(c.total));
        EXPECT_EQ(data["offset"], Json::Value(c.offset));
    }
}

// With limit 0 the total is the count of all shares, 5, and an offset past the end does not change
// it. Comparing whole replies also proves that shares and offset are left out.
TEST_F(ExampleModule, LimitZeroGivesOnlyTheCount) {
    const std::vector<Json::Value> replies =
        Ask(root_.Path(), {ListRequest({"limit=0"}), ListRequest({"limit=0", "offset=9"})});
    ASSERT_EQ(replies.size(), 2u);
    for (const Json::Value& reply : replies) {
        EXPECT_EQ(reply, J(R"({"success":true,"data":{"total":5}})"));
    }
}

TEST_F(ExampleModule, AddsSizeDetailOnlyWhenAsked) {
    const char* const kMedia = R"({"name":"Media","size":4294967296,"volume":"/volume2"})";
    const char* const kMediaDetailed =
        R"({"name":"Media","size":4294967296,"volume":"/volume2",
            "additional":{"size_detail":{"quota":0,"files":860}}})";
    struct Case {
        // Null leaves the parameter out of the request altogether, which differs from sending an
        // empty list.
        const char* additional;
        const char* entry;
    };
    // Unknown names and elements that are not strings are passed over rather than refused, and a
    // bare string counts as a list of one.
    const Case kCases[] = {
        {nullptr, kMedia},
        {R"(additional=[])", kMedia},
        {R"(additional=["owner"])", kMedia},
        {R"(additional=["size_detail"])", kMediaDetailed},
        {R"(additional=["owner",3,"size_detail"])", kMediaDetailed},
        {R"(additional="size_detail")", kMediaDetailed},
    };
    std::vector<std::vector<std::string>> requests;
    for (const Case& c : kCases) {
        // Largest first puts Media at index 0, so a single known entry can be compared in full.
        std::vector<std::string> params = {"sort_by=\"size\"", "sort_direction=\"desc\""};
        if (c.additional != nullptr) {
            params.push_back(c.additional);
        }
        requests.push_back(ListRequest(params));
    }
    const std::vector<Json::Value> replies = Ask(root_.Path(), requests);
    ASSERT_EQ(replies.size(), std::size(kCases));
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const char* label = kCases[i].additional ? kCases[i].additional : "(none)";
        const Json::Value& shares = replies[i]["data"]["shares"];
        ASSERT_EQ(shares.size(), 5u) << label << ": " << replies[i];
        EXPECT_EQ(shares[0], J(kCases[i].entry)) << label;
        // The first share has just been compared with its expected entry, so it sets the rule for
        // the others: all of them carry the detail or none does.
        const bool detailed = shares[0].isMember("additional");
        for (const Json::Value& share : shares) {
            EXPECT_EQ(share.isMember("additional"), detailed) << label << ": " << share;
        }
    }
}

TEST_F(ExampleModule, RefusesWhatItCannotRead) {
    // Each element holds the parameters of one request. Some sit just outside what is accepted: -2
    // where a limit of -1 is allowed, and "ASC" because the direction is case-sensitive.
    const std::vector<std::string> kBad[] = {
        // wrong JSON types
        {"sort_by=5"},
        {"sort_by=[\"name\"]"},
        {"sort_direction=true"},
        {"offset=\"1\""},
        {"offset=1.5"},
        {"offset=4294967296"},
        {"limit=true"},
        {"additional=7"},
        {"additional={\"size_detail\":true}"},
        // right types, values outside the method's
        {"sort_by=\"volume\""},
        {"sort_by=\"\""},
        {"sort_direction=\"up\""},
        {"sort_direction=\"ASC\""},
        {"offset=-1"},
        {"limit=-2"},
        // a bad parameter among good ones
        {"sort_by=\"size\"", "limit=2", "offset=false"},
    };
    std::vector<std::vector<std::string>> requests;
    for (const auto& params : kBad) {
        requests.push_back(ListRequest(params));
    }
    const std::vector<Json::Value> replies = Ask(root_.Path(), requests);
    ASSERT_EQ(replies.size(), std::size(kBad));
    // The raw string is split around the number and gives {"success":false,"error":{"code":401}}.
    // Whole replies are compared, so a refusal that also carried data would fail.
    const Json::Value refused =
        J(R"({"success":false,"error":{"code":)" + std::to_string(kBadValue) + "}}");
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i], refused) << testing::PrintToString(kBad[i]);
    }
}

// A host may open libraries with RTLD_GLOBAL, and the utility library has a
// GetAPITable and gTable of its own: the example must still hand out its own.
TEST(ExampleModuleTable, IsItsOwnWhenTheLibraryIsGlobal) {
    // Must come before the Load below, so that the library's symbols are already in the global
    // scope when the example's are resolved. Declared first, it is also closed last; a failed
    // dlopen gives null, for which unique_ptr calls no deleter.
    std::unique_ptr<void, int (*)(void*)> library(dlopen(ZEF_MODULE_PATH, RTLD_NOW | RTLD_GLOBAL),
                                                  dlclose);
    ASSERT_NE(library, nullptr) << dlerror();
    std::string error;
    const std::unique_ptr<orvahost::Module> example =
        orvahost::Module::Load(ZEF_EXAMPLE_PATH, &error);
    ASSERT_NE(example, nullptr) << error;
    const APIEntry* table = example->Table();
    EXPECT_STREQ(table[0].api, "ORVA.ZEF.Example");
    EXPECT_EQ(table[0].version, 1);
    EXPECT_STREQ(table[0].method, "list");
    EXPECT_NE(table[0].handler, nullptr);
    // The all-zero record right after the first shows that the table ends there, with list as its
    // one method.
    EXPECT_EQ(table[1].api, nullptr);
    EXPECT_EQ(table[1].version, 0);
    EXPECT_EQ(table[1].method, nullptr);
    EXPECT_EQ(table[1].handler, nullptr);
}

}  // namespace
