// The control page's server side: its embedded files, the router at "/", the
// old token address's redirect, and the list of bound methods that its
// console offers.

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/host.h"
#include "host/page.h"
#include "tests/support/module_fixture.h"

namespace {

using orvahost::AnswerPage;
using orvahost::PageReply;
using orvahost::PageRequest;

constexpr char kToken[] = "00112233445566778899aabbccddeeff";

std::string Header(const PageReply& reply, const std::string& name) {
    std::string value;
    for (const auto& header : reply.headers) {
        if (header.first == name) {
            value = header.second;
        }
    }
    return value;
}

std::string FileText(const char* name) {
    const orvahost::PageFile* file = orvahost::FindPageFile(name);
    return file == nullptr ? ""
                           : std::string(reinterpret_cast<const char*>(file->data), file->size);
}

void Ignores(ORVA::APIRequest*, ORVA::APIResponse*) {}

TEST(PageRouter, AnswersByPathAndNeverSetsACookie) {
    const std::string toFragment = std::string("/#token=") + kToken;
    struct Case {
        const char* label;
        const char* method;
        const char* path;
        const char* query;
        bool tokenAccepted;
        int status;
        const char* file;      // the embedded file in the body, or ""
        std::string location;  // the redirect's target, or ""
    };
    const Case kCases[] = {
        // The page holds nothing secret: it is served to whoever asks, and
        // takes its token from the fragment, which no request carries.
        {"Page", "GET", "/", "", false, 200, "index.html", ""},
        // An old token address: the token moves to the fragment.
        {"TokenMovesToFragment", "GET", "/", "token=x", true, 303, "", toFragment},
        // Text that is not the server's token is never sent back.
        {"WrongTokenDropped", "GET", "/", "token=ff", false, 303, "", "/"},
        {"TokenWithMoreDropped", "GET", "/", "token=x&y=1", false, 303, "", "/"},
        {"OtherQueryDropped", "GET", "/", "a=%0d%0aSet-Cookie:x", false, 303, "", "/"},
        {"Stylesheet", "GET", "/page.css", "", false, 200, "page.css", ""},
        {"Script", "GET", "/page.js", "", false, 200, "page.js", ""},
        {"ErrorTable", "GET", "/errors.js", "", false, 200, "errors.js", ""},
        {"Icon", "GET", "/icon.svg", "", false, 200, "icon.svg", ""},
        // The page is answered at "/" only.
        {"IndexByName", "GET", "/index.html", "", false, 404, "", ""},
        {"PostToPage", "POST", "/", "", false, 405, "", ""},
        {"PostToFile", "POST", "/page.js", "", false, 405, "", ""},
        {"TokenByPost", "POST", "/", "token=x", true, 405, "", ""},
    };
    for (const Case& c : kCases) {
        PageRequest request;
        request.method = c.method;
        request.path = c.path;
        request.query = c.query;
        request.tokenAccepted = c.tokenAccepted;
        const PageReply reply = AnswerPage(request, kToken);
        EXPECT_EQ(reply.status, c.status) << c.label;
        if (*c.file != '\0') {
            EXPECT_EQ(reply.body, FileText(c.file)) << c.label;
            EXPECT_FALSE(reply.body.empty()) << c.label;
        } else {
            EXPECT_TRUE(reply.body.find("<html") == std::string::npos) << c.label;
        }
        EXPECT_EQ(Header(reply, "Location"), c.location) << c.label;
        // No ambient credential, ever.
        EXPECT_EQ(Header(reply, "Set-Cookie"), "") << c.label;
        // Every reply carries the policy, error replies included.
        EXPECT_EQ(Header(reply, "Content-Security-Policy"), orvahost::kPageSecurityPolicy)
            << c.label;
        EXPECT_EQ(Header(reply, "X-Content-Type-Options"), "nosniff") << c.label;
        EXPECT_EQ(Header(reply, "Referrer-Policy"), "no-referrer") << c.label;
    }
}

TEST(PageRouter, NamesEachFilesType) {
    PageRequest request;
    request.method = "GET";
    const std::vector<std::pair<const char*, const char*>> kTypes = {
        {"/", "text/html; charset=utf-8"},
        {"/page.css", "text/css; charset=utf-8"},
        {"/page.js", "text/javascript; charset=utf-8"},
        {"/errors.js", "text/javascript; charset=utf-8"},
        {"/icon.svg", "image/svg+xml"},
    };
    for (const auto& type : kTypes) {
        request.path = type.first;
        EXPECT_EQ(AnswerPage(request, kToken).contentType, type.second) << type.first;
    }
}

// Each file that the page names is one the router serves: a file added to
// the page but not to the build or the router shows here, not as a broken
// page in a browser.
TEST(PageFiles, EveryFileThePagesNameIsServed) {
    const std::regex kReference(R"#((?:src|href)="(/[^"]*)")#");
    for (const char* page : {"index.html"}) {
        const std::string text = FileText(page);
        ASSERT_FALSE(text.empty()) << page;
        std::set<std::string> named;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), kReference);
             it != std::sregex_iterator(); ++it) {
            named.insert((*it)[1]);
        }
        EXPECT_FALSE(named.empty()) << page;
        for (const std::string& path : named) {
            PageRequest request;
            request.method = "GET";
            request.path = path;
            EXPECT_TRUE(orvahost::IsPagePath(path)) << page << " names " << path;
            EXPECT_EQ(AnswerPage(request, kToken).status, 200) << page << " names " << path;
        }
    }
    EXPECT_FALSE(orvahost::IsPagePath("/api"));
    EXPECT_FALSE(orvahost::IsPagePath(orvahost::kMethodsPath));
    EXPECT_FALSE(orvahost::IsPagePath("/page.css/"));
    EXPECT_FALSE(orvahost::IsPagePath("page.css"));
}

// The build's list is the router's: every file the table holds by name is
// served under it, with the type the table gives, and no other name of the
// table is; the document "/" answers with is in the table.
TEST(PageFiles, TheRouterServesWhatTheTableHolds) {
    ASSERT_GT(orvahost::kPageFileCount, 0u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < orvahost::kPageFileCount; ++i) {
        const orvahost::PageFile& file = orvahost::kPageFiles[i];
        EXPECT_TRUE(names.insert(file.name).second) << file.name << " listed twice";
        EXPECT_GT(file.size, 0u) << file.name;
        PageRequest request;
        request.method = "GET";
        request.path = std::string("/") + file.name;
        const PageReply reply = AnswerPage(request, kToken);
        EXPECT_EQ(orvahost::IsPagePath(request.path), file.servedByName) << file.name;
        if (file.servedByName) {
            EXPECT_EQ(reply.status, 200) << file.name;
            EXPECT_EQ(reply.contentType, file.contentType) << file.name;
            EXPECT_EQ(reply.body, FileText(file.name)) << file.name;
        } else {
            EXPECT_EQ(reply.status, 404) << file.name;
        }
    }
    for (const char* document : {"index.html"}) {
        const orvahost::PageFile* file = orvahost::FindPageFile(document);
        ASSERT_NE(file, nullptr) << document;
        EXPECT_FALSE(file->servedByName) << document;
        EXPECT_STREQ(file->contentType, "text/html; charset=utf-8") << document;
    }
    EXPECT_EQ(orvahost::FindPageFile(""), nullptr);
    EXPECT_EQ(orvahost::FindPageFile("/page.css"), nullptr);
}

TEST(TokenAddress, TakesTheTokenOnlyFromAQueryOfThatFieldAlone) {
    struct Case {
        const char* query;
        const char* token;
    };
    const Case kCases[] = {
        {"token=00ff", "00ff"},
        {"token=", ""},
        {"", ""},
        {"token=ab&x=1", ""},
        {"x=1&token=ab", ""},
        {"Token=ab", ""},
        {"tokens=ab", ""},
        {"token=ab&token=ab", ""},
        // Decoded as a form field is: a token from a file may hold any
        // character of a bearer token.
        {"token=a%2Bb", "a+b"},
        {"token=a%2Fb~", "a/b~"},
        {"token=%zz", ""},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(orvahost::QueryToken(c.query), c.token) << c.query;
    }
}

TEST(MethodList, ListsEveryBindingInBindOrderWithItsModule) {
    const APIEntry first[] = {
        {"B.Api", 2, "set", Ignores}, {"B.Api", 1, "get", Ignores}, {nullptr, 0, nullptr, nullptr}};
    const APIEntry refused[] = {
        {"C.Api", 1, "x", Ignores}, {"B.Api", 1, "get", Ignores}, {nullptr, 0, nullptr, nullptr}};
    const APIEntry second[] = {{"A.Api", 1, "list", Ignores}, {nullptr, 0, nullptr, nullptr}};
    orvahost::Registry registry;
    std::string error;
    ASSERT_TRUE(registry.Bind(first, "/lib/first.so", &error)) << error;
    ASSERT_FALSE(registry.Bind(refused, "/lib/refused.so", &error));
    ASSERT_TRUE(registry.Bind(second, "/lib/second.so", &error)) << error;
    EXPECT_EQ(orvahost::MethodList(registry), zeftest::J(R"({"methods":[
        {"api":"B.Api","version":2,"method":"set","module":"/lib/first.so"},
        {"api":"B.Api","version":1,"method":"get","module":"/lib/first.so"},
        {"api":"A.Api","version":1,"method":"list","module":"/lib/second.so"}]})"));
    EXPECT_EQ(orvahost::MethodList(orvahost::Registry()), zeftest::J(R"({"methods":[]})"));
}

}  // namespace
