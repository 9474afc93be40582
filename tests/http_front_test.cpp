// The serving host's rules in-process, with no socket: who gets in, where
// each path goes, how fields become a handler's call, what a refused browser
// reads. The socket tests in http_test.cpp check that the transport asks the
// front at the right moments; these check what the front answers.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "host/host.h"
#include "host/http_front.h"
#include "host/page.h"
#include "host/params.h"
#include "tests/support/module_fixture.h"

namespace {

using orvahost::Answer;
using orvahost::Front;
using orvahost::FrontRequest;

// Its 28 characters set the lengths the credential cases work from: sizeof counts the closing NUL,
// so sizeof kToken - 1 is 28, and a wrong token of 28 zeros differs from this one in content only.
constexpr char kToken[] = "front-token-0123456789abcdef";
// Never bound: the front only compares it with what a Host names.
constexpr int kPort = 4711;
// Spells out kPort and the listenHost set in SetUp, so the three must change together. If the port
// here differed from 4711, the requests built by Operator() would name a foreign host and get 403
// instead of reaching the check under test.
constexpr char kSelf[] = "127.0.0.1:4711";
// Ends at "method=" so that a test appends the method name first and further fields after it with
// "&". It already brings three fields, which matters to the cases that count fields.
constexpr char kQuery[] = "/api?api=T&version=1&method=";
constexpr char kBrowserAccept[] = "text/html,application/xhtml+xml,*/*;q=0.8";

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as a test writes it; View() is what the transport would hand
// the front.
struct Sent {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    bool folded = false;  // the transport saw a field folded over lines

    // The loop binds to the pairs held by this Sent rather than to a copy made per turn, so what
    // the view is given comes from storage that lasts as long as the Sent. Keep the Sent alive
    // while its view is in use.
    FrontRequest View() const {
        FrontRequest view;
        view.foldedLine = folded;
        view.method = method;
        view.target = target;
        for (const auto& header : headers) {
            view.headers.emplace_back(header.first, header.second);
        }
        view.body = body;
        return view;
    }
};

// The Host and bearer header of a request from the operator's own client.
Headers Operator(Headers more = {}) {
    // The extra headers are appended after these two and replace nothing. Passing another Host
    // therefore gives a request with two Host fields, own first, and the repeated-field cases
    // count on that. A case that needs the wrong token ahead of the right one has to write out its
    // whole list.
    Headers headers = {{"Host", kSelf}, {"Authorization", std::string("Bearer ") + kToken}};
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

// Compares names by exact case and returns the first match. An absent header and an empty one both
// come back as "", so comparing with "" also makes a check fail when a header turns up with a
// value where none is expected.
std::string HeaderOf(const Answer& answer, const std::string& name) {
    for (const auto& header : answer.headers) {
        if (header.first == name) {
            return header.second;
        }
    }
    return "";
}

// Built as compact text because the tests compare whole bodies byte by byte: 105 gives
// {"success":false,"error":{"code":105}}. The envelope has no room for a reason, so the tests look
// for that in Answer::problem instead.
std::string ErrorEnvelope(int code) {
    return R"({"success":false,"error":{"code":)" + std::to_string(code) + "}}";
}

// The cast is unchecked: it holds only while the object passed in really is an orvahost::Request.
// Echoing the parameters lets a test read from the reply body how the fields were decoded.
void EchoesParams(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    response->SetSuccess(static_cast<orvahost::Request*>(request)->Params());
}
// Breaks the rule of one reply per call on purpose. The front is expected to answer 500 with code
// 100, not to pass on the first success.
void RepliesTwice(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetSuccess(Json::Value());
    response->SetSuccess(Json::Value());
}
// A refusal by the handler itself is still a completed call: the front is expected to send it with
// status 200 and 607 in the envelope.
void Refuses(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetError(607, Json::Value());
}

class HttpFront : public ::testing::Test {
protected:
    void SetUp() override {
        // The row of nulls closes the table. Static storage keeps the rows in place after SetUp
        // returns, so the registry can be used by the test body whether or not it keeps pointers
        // to them.
        static const APIEntry kTable[] = {{"T", 1, "echo", EchoesParams},
                                          {"T", 1, "twice", RepliesTwice},
                                          {"T", 1, "refuses", Refuses},
                                          {nullptr, 0, nullptr, nullptr}};
        std::string error;
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // against a half-bound registry. The name "test" comes back as the module in the method
        // list.
        ASSERT_TRUE(registry_.Bind(kTable, "test", &error)) << error;
        settings_.token = kToken;
        settings_.listenHost = "127.0.0.1";
        settings_.port = kPort;
        settings_.allowedHosts = {"zef.example", "127.0.0.1:8080", "[::1]:9090"};
    }
    // Takes settings_ as it stands at the call, so a test that wants other settings changes them
    // first. The registry and settings belong to the fixture and outlive a Front made inside a
    // test body.
    Front MakeFront() const { return Front(registry_, settings_); }

    orvahost::Registry registry_;
    Front::Settings settings_;
};

// Bodies are empty throughout, since Screen judges the head alone. The cases also fix an order:
// the preflight has a foreign origin and no token yet expects 405, so the method is judged before
// either. A foreign host is refused with 403 even when the token is right.
TEST_F(HttpFront, ScreensEveryRequestAtItsHead) {
    const Front front = MakeFront();
    const std::string bearer = std::string("Bearer ") + kToken;
    const std::string get = std::string(kQuery) + "echo";
    // Zero is no HTTP status, so it can stand in the status column for "no answer" without
    // clashing with a real expectation.
    constexpr int kPasses = 0;  // the head lets the body be read
    struct Case {
        const char* label;
        Sent sent;
        int status;
        // The code alone does not tell refusals apart: 401 for a bad credential and 403 for a
        // foreign host or origin both carry 105, so each case states the status as well.
        int code;
    };
    // The wrong tokens surround the right length: 28 zeros, the token less its last character
    // (27), and the token with a "0" added (29). A comparison that stopped at the shorter text
    // would let the last two through.
    const Case kCases[] = {
        {"Operator", {"GET", get, Operator(), ""}, kPasses, 0},
        {"OperatorPost", {"POST", "/api", Operator(), ""}, kPasses, 0},
        {"MethodList", {"POST", "/methods", Operator(), ""}, kPasses, 0},
        {"BearerInLowerCase",
         {"GET", get, {{"host", kSelf}, {"authorization", "bearer " + std::string(kToken)}}, ""},
         kPasses,
         0},
        // The credential.
        {"NoToken", {"GET", get, {{"Host", kSelf}}, ""}, 401, 105},
        {"WrongToken",
         {"GET",
          get,
          {{"Host", kSelf}, {"Authorization", "Bearer " + std::string(sizeof kToken - 1, '0')}},
          ""},
         401,
         105},
        {"TokenCutShort",
         {"GET",
          get,
          {{"Host", kSelf}, {"Authorization", bearer.substr(0, bearer.size() - 1)}},
          ""},
         401,
         105},
        {"TokenLonger",
         {"GET", get, {{"Host", kSelf}, {"Authorization", bearer + "0"}}, ""},
         401,
         105},
        {"NotBearer",
         {"GET", get, {{"Host", kSelf}, {"Authorization", std::string("Basic ") + kToken}}, ""},
         401,
         105},
        {"TokenInQueryOnly", {"GET", get + "&token=" + kToken, {{"Host", kSelf}}, ""}, 401, 105},
        {"TokenAsCookie",
         {"POST", "/api", {{"Host", kSelf}, {"Cookie", std::string("token=") + kToken}}, ""},
         401,
         105},
        {"MethodListNeedsTheToken", {"POST", "/methods", {{"Host", kSelf}}, ""}, 401, 105},
        // The names this server answers to.
        {"ForeignHost",
         {"GET", get, {{"Host", "evil.example"}, {"Authorization", bearer}}, ""},
         403,
         105},
        {"ForeignHostOurPort",
         {"GET", get, {{"Host", "evil.example:4711"}, {"Authorization", bearer}}, ""},
         403,
         105},
        {"OurHostOtherPort",
         {"GET", get, {{"Host", "127.0.0.1:1"}, {"Authorization", bearer}}, ""},
         403,
         105},
        {"NoHost", {"GET", get, {{"Authorization", bearer}}, ""}, 403, 105},
        {"PortOnly", {"GET", get, {{"Host", ":4711"}, {"Authorization", bearer}}, ""}, 403, 105},
        {"ForeignHostForThePage", {"GET", "/", {{"Host", "evil.example"}}, ""}, 403, 105},
        // An entry with a port admits that port only; one without, ours.
        {"TunnelOtherPort",
         {"GET", get, {{"Host", "127.0.0.1:8081"}, {"Authorization", bearer}}, ""},
         403,
         105},
        {"AllowedNameTunnelPort",
         {"GET", get, {{"Host", "zef.example:8080"}, {"Authorization", bearer}}, ""},
         403,
         105},
        {"TunnelPortWithoutItsName",
         {"GET", get, {{"Host", "localhost:8080"}, {"Authorization", bearer}}, ""},
         403,
         105},
        // The origin of a page that made the request.
        {"ForeignOrigin",
         {"GET", get, Operator({{"Origin", "http://evil.example"}}), ""},
         403,
         105},
        {"NullOrigin", {"GET", get, Operator({{"Origin", "null"}}), ""}, 403, 105},
        {"OriginOtherScheme",
         {"GET", get, Operator({{"Origin", std::string("https://") + kSelf}}), ""},
         403,
         105},
        {"ForeignOriginForThePage",
         {"GET", "/", {{"Host", kSelf}, {"Origin", "http://evil.example"}}, ""},
         403,
         105},
        // Methods and paths.
        {"Preflight",
         {"OPTIONS",
          get,
          {{"Host", kSelf},
           {"Origin", "http://evil.example"},
           {"Access-Control-Request-Method", "POST"}},
          ""},
         405,
         103},
        {"Put", {"PUT", "/api", Operator(), ""}, 405, 103},
        {"MethodNameInLowerCase", {"get", get, Operator(), ""}, 405, 103},
        {"NoSuchPath", {"GET", "/nothing", Operator(), ""}, 404, 102},
        {"ApiWithSlash", {"GET", "/api/", Operator(), ""}, 404, 102},
        {"ApiInCapitals", {"GET", "/API", Operator(), ""}, 404, 102},
    };
    for (const Case& c : kCases) {
        const std::optional<Answer> answer = front.Screen(c.sent.View());
        if (c.status == kPasses) {
            // An empty optional means the request may go on. The message reads answer->status, but
            // the macro evaluates it only when the expectation fails, which is when there is an
            // answer to read.
            EXPECT_FALSE(answer.has_value()) << c.label << ": " << answer->status;
            continue;
        }
        // Must be the fatal form: the lines below dereference the answer. A failure ends the whole
        // test, so later cases are not tried.
        ASSERT_TRUE(answer.has_value()) << c.label;
        EXPECT_EQ(answer->status, c.status) << c.label;
        EXPECT_EQ(answer->code, c.code) << c.label;
        EXPECT_EQ(answer->body, ErrorEnvelope(c.code)) << c.label;
        EXPECT_EQ(answer->contentType, "application/json; charset=utf-8") << c.label;
        // Checked on each refusal, not just on 401, so the challenge appearing on a 403 or 404
        // fails as well. The Allow check for 405 works the same way.
        EXPECT_EQ(HeaderOf(*answer, "WWW-Authenticate"), c.status == 401 ? "Bearer" : "")
            << c.label;
        EXPECT_EQ(HeaderOf(*answer, "Allow"), c.status == 405 ? "GET, POST" : "") << c.label;
        EXPECT_FALSE(answer->problem.empty()) << c.label;
        // Without this header a browser does not let a page of another origin read the reply. The
        // preflight case needs it most, as its 405 must not look like a grant.
        EXPECT_EQ(HeaderOf(*answer, "Access-Control-Allow-Origin"), "") << c.label;
    }
}

// Each name is tried twice, directly through HostAllowed and then as the Host and Origin of a full
// request, so the two routes cannot drift apart. The list shows that case does not matter and that
// a name without a port is taken.
TEST_F(HttpFront, AdmitsTheNamesOfThisServerAndThoseAllowed) {
    const Front front = MakeFront();
    const char* const kAdmitted[] = {
        "127.0.0.1:4711", "127.0.0.1",        "localhost:4711", "LOCALHOST",      "[::1]:4711",
        "[::1]",          "zef.example:4711", "ZEF.example",    "127.0.0.1:8080", "[::1]:9090",
    };
    for (const char* host : kAdmitted) {
        EXPECT_TRUE(front.HostAllowed(host)) << host;
        const Sent sent{"GET",
                        std::string(kQuery) + "echo",
                        {{"Host", host},
                         {"Authorization", std::string("Bearer ") + kToken},
                         {"Origin", std::string("http://") + host}},
                        ""};
        EXPECT_FALSE(front.Screen(sent.View()).has_value()) << host;
    }
    const char* const kRefused[] = {
        "",
        ":4711",
        "127.0.0.1:",
        "127.0.0.1:04711",
        "127.0.0.2",
        "[::2]",
        "[::1]:8080",
        "[::1]:9091",
        "zef.example:1",
        "example",
        "localhost.",
        "127.0.0.1:8080:8080",
    };
    for (const char* host : kRefused) {
        EXPECT_FALSE(front.HostAllowed(host)) << host;
    }
}

// Here Screen returns an answer for the successes too: the page is complete from the head alone,
// with no handler and no body. A returned answer is therefore not by itself a refusal, and the
// status has to be read. No case sends an Authorization header.
TEST_F(HttpFront, ServesThePageWithoutTheTokenButOnlyToItsOwnNames) {
    const Front front = MakeFront();
    struct Case {
        const char* label;
        Sent sent;
        int status;
        std::string location;
        std::string allow;
    };
    // A token in the query is moved behind "#" by a 303. Browsers do not send the fragment, so the
    // requests that follow no longer carry it. Only the server's own token is repeated in
    // Location: "/?token=guess" leads to a plain "/".
    const Case kCases[] = {
        {"Page", {"GET", "/", {{"Host", kSelf}}, ""}, 200, "", ""},
        {"PageFile", {"GET", "/page.css", {{"Host", kSelf}}, ""}, 200, "", ""},
        {"PageThroughTunnel", {"GET", "/", {{"Host", "127.0.0.1:8080"}}, ""}, 200, "", ""},
        {"PageFromItself",
         {"GET", "/page.js", {{"Host", kSelf}, {"Origin", std::string("http://") + kSelf}}, ""},
         200,
         "",
         ""},
        {"OldTokenAddress",
         {"GET", std::string("/?token=") + kToken, {{"Host", kSelf}}, ""},
         303,
         std::string("/#token=") + kToken,
         ""},
        {"OtherTokenNotSentBack", {"GET", "/?token=guess", {{"Host", kSelf}}, ""}, 303, "/", ""},
        // The page is read, never posted to: its own Allow, not the API's.
        {"PostToPage", {"POST", "/", {{"Host", kSelf}}, ""}, 405, "", "GET"},
    };
    for (const Case& c : kCases) {
        const std::optional<Answer> answer = front.Screen(c.sent.View());
        ASSERT_TRUE(answer.has_value()) << c.label;
        EXPECT_EQ(answer->status, c.status) << c.label;
        EXPECT_EQ(HeaderOf(*answer, "Location"), c.location) << c.label;
        EXPECT_EQ(HeaderOf(*answer, "Allow"), c.allow) << c.label;
        // Required on the redirects and the 405 as well as on the page and its files, so whatever
        // the page's paths answer falls under the same policy.
        EXPECT_EQ(HeaderOf(*answer, "Content-Security-Policy"), orvahost::kPageSecurityPolicy)
            << c.label;
        EXPECT_EQ(HeaderOf(*answer, "Set-Cookie"), "") << c.label;
        // The target is what gets logged, and the query must not be in it: "/?token=..." has to be
        // recorded as "/". For a target without "?", find gives npos and substr returns the whole
        // text.
        EXPECT_EQ(answer->target, c.sent.target.substr(0, c.sent.target.find('?'))) << c.label;
    }
}

// A header field that must be single, given twice, is refused alike
// whatever the two say, the path and who sent it: 400, the connection
// closed, no handler reached, no token taken from it.
TEST_F(HttpFront, RefusesASingleFieldGivenTwice) {
    const Front front = MakeFront();
    const char kForm[] = "application/x-www-form-urlencoded";
    const std::string bearer = std::string("Bearer ") + kToken;
    const std::string own = std::string("http://") + kSelf;
    const std::string call = std::string(kQuery) + "echo";
    // This is 27 characters long, the value the length cases announce. The repeated Content-Length
    // is thus correct both times, and the repetition is the only ground for refusal.
    const std::string fields = "api=T&version=1&method=echo";
    struct Case {
        const char* label;
        Sent sent;
        // The spelling the reason must use, whatever case the request used: a field sent as "HOST"
        // or "origin" is still reported as "Host" or "Origin".
        const char* field;
    };
    const Case kCases[] = {
        {"HostsOwnThenOther", {"GET", call, Operator({{"Host", "localhost"}}), ""}, "Host"},
        {"HostsAlike", {"GET", call, Operator({{"host", kSelf}}), ""}, "Host"},
        {"HostsForThePage", {"GET", "/", {{"Host", kSelf}, {"Host", kSelf}}, ""}, "Host"},
        {"HostsForNothing", {"GET", "/nothing", {{"Host", kSelf}, {"HOST", kSelf}}, ""}, "Host"},
        {"OriginsOwnThenForeign",
         {"GET", call, Operator({{"Origin", own}, {"Origin", "http://evil.example"}}), ""},
         "Origin"},
        {"OriginsForeignThenOwn",
         {"GET", call, Operator({{"Origin", "http://evil.example"}, {"Origin", own}}), ""},
         "Origin"},
        {"OriginsAlikeForThePage",
         {"GET", "/", {{"Host", kSelf}, {"Origin", own}, {"origin", own}}, ""},
         "Origin"},
        {"TokenThenWrong",
         {"GET", call, Operator({{"Authorization", "Bearer x"}}), ""},
         "Authorization"},
        {"WrongThenToken",
         {"GET",
          call,
          {{"Host", kSelf}, {"Authorization", "Bearer x"}, {"Authorization", bearer}},
          ""},
         "Authorization"},
        {"TokenTwiceForTheList",
         {"POST", "/methods", Operator({{"authorization", bearer}}), ""},
         "Authorization"},
        {"Types",
         {"POST", "/api", Operator({{"Content-Type", kForm}, {"Content-Type", kForm}}), fields},
         "Content-Type"},
        {"Lengths",
         {"POST", "/api", Operator({{"Content-Length", "27"}, {"Content-Length", "27"}}), fields},
         "Content-Length"},
        {"Codings",
         {"POST", "/api",
          Operator({{"Transfer-Encoding", "chunked"}, {"transfer-encoding", "chunked"}}), fields},
         "Transfer-Encoding"},
    };
    for (const Case& c : kCases) {
        const FrontRequest view = c.sent.View();
        // Holds for the right token first and for the right token last, so taking either the first
        // or the last of two fields would fail here.
        if (std::string(c.field) == "Authorization") {
            EXPECT_FALSE(front.PresentsToken(view)) << c.label;
        }
        // AnswerHere carries the request through to a finished answer in one call, so these cases
        // cover what a client gets and not just what one stage decides.
        const Answer answer = orvahost::AnswerHere(front, view);
        EXPECT_EQ(answer.status, 400) << c.label;
        EXPECT_EQ(answer.code, 120) << c.label;
        EXPECT_EQ(answer.body, ErrorEnvelope(120)) << c.label;
        // The connection may not be reused after this: with a length or coding given twice, the
        // place where the next request starts is in doubt.
        EXPECT_TRUE(answer.close) << c.label;
        EXPECT_NE(answer.problem.find(std::string("header ") + c.field + " given more than once"),
                  std::string::npos)
            << c.label << ": " << answer.problem;
        EXPECT_EQ(answer.target, c.sent.target.substr(0, c.sent.target.find('?'))) << c.label;
    }
}

// A head folded over lines, or with a length that is a list, is refused
// as a field given twice is; a plain length is not.
TEST_F(HttpFront, RefusesAHeadThatReadsTwoWays) {
    const Front front = MakeFront();
    const std::string call = std::string(kQuery) + "echo";
    const std::string fields = "api=T&version=1&method=echo";
    const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // Operator takes its argument by value, so form is copied and stays unchanged between cases.
    // The value is added exactly as given, which lets a case send a list or a sign that is no
    // valid length.
    const auto length = [&form](const std::string& value) {
        Headers headers = Operator(form);
        headers.emplace_back("Content-Length", value);
        return headers;
    };
    struct Case {
        const char* label;
        Sent sent;
        // Compared as the whole text, unlike the reasons in other tests, which only have to
        // contain a phrase. Rewording a message in the front means changing it here.
        const char* problem;  // "": not refused for its framing
    };
    // The fifth initializer of Sent is its folded flag; rows that leave it out get false.
    // FoldedAndRepeated has both faults and expects the repeated Host to be named, so repetition
    // is looked for before folding. The page is refused too, although it needs no token and
    // ignores any body.
    const Case kCases[] = {
        {"Folded", {"GET", call, Operator(), "", true}, "a header is folded over lines"},
        {"FoldedWithoutToken",
         {"GET", "/", {{"Host", kSelf}}, "", true},
         "a header is folded over lines"},
        {"FoldedAndRepeated",
         {"GET", call, Operator({{"Host", kSelf}}), "", true},
         "header Host given more than once"},
        {"LengthList",
         {"POST", "/api", length("27, 27"), fields},
         "Content-Length is not one number"},
        {"LengthListTight",
         {"POST", "/api", length("27,27"), fields},
         "Content-Length is not one number"},
        {"LengthSigned",
         {"POST", "/api", length("+27"), fields},
         "Content-Length is not one number"},
        {"LengthOnThePage",
         {"GET", "/", {{"Host", kSelf}, {"Content-Length", "0, 0"}}, ""},
         "Content-Length is not one number"},
        {"PlainLength", {"POST", "/api", length("27"), fields}, ""},
        {"ZeroLength", {"GET", call, Operator({{"Content-Length", "0"}}), ""}, ""},
    };
    for (const Case& c : kCases) {
        const Answer answer = orvahost::AnswerHere(front, c.sent.View());
        // The field is a plain character pointer, so the first character is tested; comparing it
        // with "" would compare addresses.
        if (*c.problem == '\0') {
            EXPECT_EQ(answer.status, 200) << c.label << ": " << answer.problem;
            EXPECT_FALSE(answer.close) << c.label;
            continue;
        }
        EXPECT_EQ(answer.status, 400) << c.label;
        EXPECT_EQ(answer.code, 120) << c.label;
        EXPECT_EQ(answer.body, ErrorEnvelope(120)) << c.label;
        EXPECT_TRUE(answer.close) << c.label;
        EXPECT_EQ(answer.problem, c.problem) << c.label;
    }
}

// Only a line that starts with a blank inside the head continues a field.
TEST(FoldsALine, FindsALineThatStartsWithABlank) {
    struct Case {
        std::string head;
        bool folded;
    };
    // Blanks within a line or at its end do not count, and a line made only of blanks does. The
    // last three are the edges: an empty head, a line feed with nothing after it to look at, and
    // "\n " where the blank is the final character. That one also shows that no carriage return is
    // needed.
    const Case kCases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: a b\t c \r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nX:\r\n b\r\n\r\n", true},
        {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n  \r\n\r\n", true},
        {"", false},
        {"\n", false},
        {"\n ", true},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(orvahost::FoldsALine(c.head), c.folded) << c.head;
    }
}

TEST_F(HttpFront, WithoutATokenOnlyTheNamesAreChecked) {
    // Must come before MakeFront, so that the front is built without a token. An empty token means
    // that none is asked for, not that an empty one is expected.
    settings_.token.clear();
    const Front front = MakeFront();
    const Sent open{"GET", std::string(kQuery) + "echo", {{"Host", kSelf}}, ""};
    EXPECT_FALSE(front.Screen(open.View()).has_value());
    // A bearer header counts for nothing when no token is asked for.
    const Sent bearer{"GET", "/api", {{"Host", kSelf}, {"Authorization", "Bearer "}}, ""};
    // After "Bearer " the credential is empty, and so is the configured token. A plain comparison
    // would call them equal; the answer must still be no.
    EXPECT_FALSE(front.PresentsToken(bearer.View()));
    const Sent foreign{"GET", "/api", {{"Host", "evil.example"}}, ""};
    const std::optional<Answer> refused = front.Screen(foreign.View());
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 403);
}

// Stops at Decide, which yields either a Call or an Answer, so the decoded parameters can be read
// directly instead of through a handler's reply. The operator's headers are on each request,
// leaving the fields as the only thing that varies.
TEST_F(HttpFront, DecodesFieldsIntoTheHandlersCall) {
    const Front front = MakeFront();
    const char kForm[] = "application/x-www-form-urlencoded";
    struct Case {
        const char* label;
        Sent sent;
        // A call: its target and parameters. Else the refusal's status and
        // code, and a word of its reason.
        std::string target;
        // Holds the handler's parameters only: api, version and method are used to pick the target
        // and must not appear here.
        std::string params;
        // Zero marks a case that should become a call; the code and reason beside it are then
        // unused.
        int status;
        int code;
        std::string reason;
    };
    // Values get a JSON type from their text: 5 a number, true a boolean, %5B1%5D the list [1],
    // abc a string. A "+" decodes to a space, so a sign has to be sent as %2B, and version "+1" is
    // then refused. The field counts include the three from kQuery: a, b, c, d, a makes 3 + 5 = 8,
    // and one more makes 9. ManyFields spreads 13 over both sources, 10 in the query and 3 in the
    // body.
    const Case kCases[] = {
        {"Query",
         {"GET", std::string(kQuery) + "echo&n=5&s=abc&b=true", Operator(), ""},
         "T v1 echo",
         R"({"b":true,"n":5,"s":"abc"})",
         0,
         0,
         ""},
        {"FormBody",
         {"POST", "/api", Operator({{"Content-Type", kForm}}),
          "api=T&version=1&method=echo&w=two+words"},
         "T v1 echo",
         R"({"w":"two words"})",
         0,
         0,
         ""},
        {"QueryAndBody",
         {"POST", "/api?api=T&version=1",
          Operator({{"content-type", "Application/X-WWW-Form-Urlencoded; charset=utf-8"}}),
          "method=echo&l=%5B1%5D"},
         "T v1 echo",
         R"({"l":[1]})",
         0,
         0,
         ""},
        {"VersionWithSign",
         {"GET", "/api?api=T&version=%2B1&method=echo", Operator(), ""},
         "",
         "",
         400,
         104,
         "version"},
        {"NoMethod",
         {"GET", "/api?api=T&version=1", Operator(), ""},
         "",
         "",
         400,
         120,
         "api, version and method"},
        {"Nothing", {"GET", "/api", Operator(), ""}, "", "", 400, 120, "api, version and method"},
        {"VersionNotANumber",
         {"GET", "/api?api=T&version=one&method=echo", Operator(), ""},
         "",
         "",
         400,
         104,
         "version"},
        {"FieldTwice",
         {"GET", std::string(kQuery) + "echo&x=1&x=2", Operator(), ""},
         "",
         "",
         400,
         120,
         "more than once"},
        // Few fields are compared with each other, many go through a set:
        // a repeat is found either way, at the edge and past it.
        {"EightFieldsOneTwice",
         {"GET", std::string(kQuery) + "echo&a=1&b=2&c=3&d=4&a=5", Operator(), ""},
         "",
         "",
         400,
         120,
         "field a given more than once"},
        {"NineFieldsOneTwice",
         {"GET", std::string(kQuery) + "echo&a=1&b=2&c=3&d=4&e=5&a=6", Operator(), ""},
         "",
         "",
         400,
         120,
         "field a given more than once"},
        {"ManyFieldsTheLastTwice",
         {"POST", std::string(kQuery) + "echo&a=1&b=2&c=3&d=4&e=5&f=6&g=7",
          Operator({{"Content-Type", kForm}}), "h=8&i=9&h=10"},
         "",
         "",
         400,
         120,
         "field h given more than once"},
        {"NineFieldsEachOnce",
         {"GET", std::string(kQuery) + "echo&a=1&b=2&c=3&d=4&e=5&f=6", Operator(), ""},
         "T v1 echo",
         R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6})",
         0,
         0,
         ""},
        {"FieldInQueryAndBody",
         {"POST", std::string(kQuery) + "echo&x=1", Operator({{"Content-Type", kForm}}), "x=2"},
         "",
         "",
         400,
         120,
         "more than once"},
        {"FieldWithoutName",
         {"GET", std::string(kQuery) + "echo&=1", Operator(), ""},
         "",
         "",
         400,
         120,
         "no name"},
        {"NulInField",
         {"GET", std::string(kQuery) + "echo&x=a%00b", Operator(), ""},
         "",
         "",
         400,
         120,
         "NUL"},
        {"BadEscapeInQuery",
         {"GET", std::string(kQuery) + "echo&x=%zz", Operator(), ""},
         "",
         "",
         400,
         120,
         "%-escape"},
        {"BadEscapeInBody",
         {"POST", "/api", Operator({{"Content-Type", kForm}}), "api=T&version=1&method=echo&x=%4"},
         "",
         "",
         400,
         120,
         "%-escape"},
        {"BodyOfOtherType",
         {"POST", "/api", Operator({{"Content-Type", "application/json"}}), R"({"api":"T"})"},
         "",
         "",
         400,
         120,
         kForm},
        {"BodyWithoutType",
         {"POST", "/api", Operator(), "api=T&version=1&method=echo"},
         "",
         "",
         400,
         120,
         kForm},
        {"BodyOnGet",
         {"GET", "/api", Operator({{"Content-Type", kForm}}), "api=T&version=1&method=echo"},
         "",
         "",
         400,
         120,
         kForm},
    };
    for (const Case& c : kCases) {
        orvahost::Decision decision = front.Decide(c.sent.View());
        if (c.status == 0) {
            // get_if gives null when the decision holds the other alternative. The pointer goes
            // into decision, so it is good only for this turn of the loop. The std::get in the
            // message below runs only if the assertion fails, when an Answer is what is held.
            auto* call = std::get_if<std::unique_ptr<orvahost::Call>>(&decision);
            ASSERT_NE(call, nullptr) << c.label << ": " << std::get<Answer>(decision).problem;
            EXPECT_EQ((*call)->target, c.target) << c.label;
            Json::Value params;
            std::string error;
            // Both sides are compared as parsed values, so key order and spacing do not matter but
            // types do: 5 and "5" are different.
            ASSERT_TRUE(orvahost::ParseJson(c.params, &params, &error)) << c.label << error;
            EXPECT_EQ((*call)->request.Params(), params) << c.label;
            continue;
        }
        auto* answer = std::get_if<Answer>(&decision);
        ASSERT_NE(answer, nullptr) << c.label;
        EXPECT_EQ(answer->status, c.status) << c.label;
        EXPECT_EQ(answer->code, c.code) << c.label;
        EXPECT_EQ(answer->body, ErrorEnvelope(c.code)) << c.label;
        // Only a phrase has to be there, so the wording around it can change. Several cases share
        // status 400 and code 120, and the phrase is what tells them apart.
        EXPECT_NE(answer->problem.find(c.reason), std::string::npos)
            << c.label << ": " << answer->problem;
    }
}

TEST_F(HttpFront, AnswersWithTheHandlerOrSaysWhyNot) {
    const Front front = MakeFront();
    struct Case {
        const char* target;
        int status;
        std::string body;
        std::string logged;  // the log line's target
    };
    // Three kinds of unknown share status 404 and differ in code: 102 for the API, 104 for its
    // version, 103 for the method. In the case with %0A the escape decodes to a line feed, which
    // must be logged as "?" so that a request cannot start a log line of its own.
    const Case kCases[] = {
        {"/api?api=T&version=1&method=echo&x=1", 200, R"({"success":true,"data":{"x":1}})",
         "T v1 echo"},
        {"/api?api=T&version=1&method=refuses", 200, ErrorEnvelope(607), "T v1 refuses"},
        {"/api?api=T&version=1&method=twice", 500, ErrorEnvelope(100), "T v1 twice"},
        {"/api?api=U&version=1&method=echo", 404, ErrorEnvelope(102), "U v1 echo"},
        {"/api?api=T&version=2&method=echo", 404, ErrorEnvelope(104), "T v2 echo"},
        {"/api?api=T&version=1&method=none", 404, ErrorEnvelope(103), "T v1 none"},
        {"/api?api=T%0Aforged&version=1&method=echo", 404, ErrorEnvelope(102), "T?forged v1 echo"},
        {"/nothing", 404, ErrorEnvelope(102), "/nothing"},
    };
    for (const Case& c : kCases) {
        const Answer answer =
            orvahost::AnswerHere(front, Sent{"GET", c.target, Operator(), ""}.View());
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
        EXPECT_EQ(answer.target, c.logged) << c.target;
    }
    const Answer list =
        orvahost::AnswerHere(front, Sent{"POST", "/methods", Operator(), ""}.View());
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.target, "/methods");
    // Searched for as one entry of the list, so adding methods to the table does not break it. The
    // keys have to stand in this order, which is alphabetical, because the text is matched
    // literally.
    EXPECT_NE(list.body.find(R"({"api":"T","method":"twice","module":"test","version":1})"),
              std::string::npos)
        << list.body;
}

// A person whose browser navigated to a refused address reads what happened
// and what to do; a program keeps the envelope it parses.
TEST_F(HttpFront, RefusedBrowsersReadAPage) {
    const Front front = MakeFront();
    struct Case {
        const char* label;
        std::string accept;
        Headers headers;  // besides Accept
        std::string target;
        int status;
        // Whether the refusal is an HTML page. If false, the reply must be the JSON envelope and
        // says is not looked at.
        bool page;
        std::vector<std::string> says;  // on the page
    };
    const std::string get = std::string(kQuery) + "echo";
    const Case kCases[] = {
        {"ForeignHost",
         kBrowserAccept,
         {{"Host", "evil.example:8080"}},
         "/",
         403,
         true,
         {"evil.example:8080", "--allow-host evil.example:8080", "first line"}},
        {"TunnelNotAllowed",
         "text/html",
         {{"Host", "127.0.0.1:8081"}},
         "/",
         403,
         true,
         {"--allow-host 127.0.0.1:8081", "SSH tunnel"}},
        {"HostIsEscaped",
         kBrowserAccept,
         {{"Host", "<b>x</b>"}},
         "/",
         403,
         true,
         {"&lt;b&gt;x&lt;/b&gt;"}},
        {"NoToken",
         kBrowserAccept,
         {{"Host", kSelf}},
         get,
         401,
         true,
         {"token", "first line", "Authorization: Bearer"}},
        {"NoSuchPath",
         kBrowserAccept,
         {{"Host", kSelf}},
         "/favicon.ico",
         404,
         true,
         {"/favicon.ico", "first line"}},
        {"ForeignOrigin",
         kBrowserAccept,
         {{"Host", kSelf}, {"Origin", "http://evil.example"}},
         get,
         403,
         true,
         {"http://evil.example"}},
        {"TypeInCapitals", "TEXT/HTML", {{"Host", kSelf}}, get, 401, true, {"token"}},
        {"HtmlAfterJson",
         "application/json, text/html;q=0.5",
         {{"Host", kSelf}},
         get,
         401,
         true,
         {"token"}},
        // Programs.
        {"AnyType", "*/*", {{"Host", kSelf}}, get, 401, false, {}},
        {"NoAccept", "", {{"Host", kSelf}}, get, 401, false, {}},
        {"Json", "application/json", {{"Host", "evil.example"}}, get, 403, false, {}},
        {"HtmlTurnedDown", "text/html;q=0, */*", {{"Host", kSelf}}, "/nothing", 404, false, {}},
        {"HtmlTurnedDownSpaced",
         "text/html; level=1; q=0.0",
         {{"Host", kSelf}},
         "/nothing",
         404,
         false,
         {}},
        {"OtherHtmlLikeType", "text/htmlx", {{"Host", kSelf}}, "/nothing", 404, false, {}},
        // Blanks and tabs before a ';' or a ',' belong to no type or
        // parameter: the range is read as without them.
        {"TurnedDownBlankBeforeWeight",
         "text/html ;q=0",
         {{"Host", kSelf}},
         "/nothing",
         404,
         false,
         {}},
        {"TurnedDownTabBeforeWeight",
         "text/html\t;q=0, */*",
         {{"Host", kSelf}},
         "/nothing",
         404,
         false,
         {}},
        {"TurnedDownBlanksEverywhere",
         "text/html ; level=1 ;q=0.000 , */* ;q=0.5",
         {{"Host", kSelf}},
         "/nothing",
         404,
         false,
         {}},
        {"BlankBeforeParameter",
         "text/html ;level=1",
         {{"Host", kSelf}},
         get,
         401,
         true,
         {"token"}},
        {"BlankBeforeComma",
         "application/json ,text/html ,*/*",
         {{"Host", kSelf}},
         get,
         401,
         true,
         {"token"}},
        {"EmptyRangesAround", " , text/html , ", {{"Host", kSelf}}, get, 401, true, {"token"}},
        // Not a refusal a page would help with.
        {"MethodNotServed", kBrowserAccept, {{"Host", kSelf}}, get, 405, false, {}},
    };
    for (const Case& c : kCases) {
        // The method is derived from the expected status: only the 405 case needs one that is not
        // served, so the table has no column for it.
        Sent sent{c.status == 405 ? "DELETE" : "GET", c.target, c.headers, ""};
        // An empty accept means that no Accept header is sent at all, which is not the same
        // request as one with an empty value.
        if (!c.accept.empty()) {
            sent.headers.emplace_back("Accept", c.accept);
        }
        const std::optional<Answer> answer = front.Screen(sent.View());
        ASSERT_TRUE(answer.has_value()) << c.label;
        EXPECT_EQ(answer->status, c.status) << c.label;
        // The log's code is the envelope's either way.
        EXPECT_EQ(answer->code, c.status == 405 ? 103 : c.status == 404 ? 102 : 105) << c.label;
        EXPECT_EQ(HeaderOf(*answer, "WWW-Authenticate"), c.status == 401 ? "Bearer" : "")
            << c.label;
        if (!c.page) {
            EXPECT_EQ(answer->contentType, "application/json; charset=utf-8") << c.label;
            EXPECT_EQ(answer->body, ErrorEnvelope(answer->code)) << c.label;
            continue;
        }
        EXPECT_EQ(answer->contentType, "text/html; charset=utf-8") << c.label;
        EXPECT_EQ(HeaderOf(*answer, "Content-Security-Policy"), orvahost::kPageSecurityPolicy)
            << c.label;
        EXPECT_EQ(HeaderOf(*answer, "X-Content-Type-Options"), "nosniff") << c.label;
        // rfind with position 0 can match only at the start, so this asks whether the body begins
        // with the doctype.
        EXPECT_EQ(answer->body.rfind("<!DOCTYPE html>", 0), 0u) << c.label;
        // Nothing the page's policy would block: no inline script or style.
        EXPECT_EQ(answer->body.find("<script"), std::string::npos) << c.label;
        // Matches the bare word anywhere, so a style attribute or a link to a stylesheet fails
        // here too, not just a style element.
        EXPECT_EQ(answer->body.find("style"), std::string::npos) << c.label;
        // Guards the case whose Host contains markup, which must come out as &lt;b&gt;. It runs
        // for each page, so the page's own text cannot use that tag either.
        EXPECT_EQ(answer->body.find("<b>"), std::string::npos) << c.label;
        for (const std::string& said : c.says) {
            EXPECT_NE(answer->body.find(said), std::string::npos) << c.label << ": " << said << "\n"
                                                                  << answer->body;
        }
    }
}

TEST(AllowedHost, TakesANameWithOrWithoutAPort) {
    struct Case {
        const char* entry;
        bool ok;
    };
    // The port must be a number from 1 to 65535, so 0 and 65536 are the first values refused at
    // either end. An IPv6 address needs its brackets, because in a bare ::1 the last colon cannot
    // be told from the one before a port. Nothing may follow the closing bracket except a port.
    const Case kCases[] = {
        {"zef.example", true},
        {"127.0.0.1:8080", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"host:1", true},
        {"host:65535", true},
        {"", false},
        {":8080", false},
        {"host:", false},
        {"host:0", false},
        {"host:65536", false},
        {"host:123456", false},
        {"host:80a", false},
        {"host:-1", false},
        {"::1", false},
        {"[::1", false},
        {"[]", false},
        {"a b", false},
        {"zef.example/", false},
        {"[::1]x", false},
    };
    for (const Case& c : kCases) {
        // Declared inside the loop so that each entry starts with an empty text; a reason left
        // over from the entry before would break the check that an accepted entry gives none.
        std::string problem;
        EXPECT_EQ(orvahost::CheckAllowedHost(c.entry, &problem), c.ok) << c.entry;
        EXPECT_EQ(problem.empty(), c.ok) << c.entry << ": " << problem;
    }
}

TEST(Printable, KeepsALogLineOneLineAndShort) {
    struct Case {
        std::string text;
        bool keepSpaces;
        std::string printed;
    };
    const Case kCases[] = {
        {"T v1 get", true, "T v1 get"},
        {"T v1 get", false, "T?v1?get"},
        {"a\nb\r\tc\x7f\x01", true, "a?b??c??"},
        {"\xc3\xa9", false, "??"},
        {"", false, "-"},
        {std::string(64, 'n'), false, std::string(64, 'n')},
        {std::string(65, 'n'), false, std::string(64, 'n') + "..."},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(orvahost::Printable(c.text, c.keepSpaces), c.printed) << c.text;
    }
}

TEST(ConstantTimeEquals, MatchesOnlyTheWholeText) {
    const std::string expected = "abcdef";
    struct Case {
        std::string given;
        bool equal;
    };
    // The last two give their length explicitly, since a string built from a plain literal would
    // end at the first NUL. With 7 characters, "abcdef" plus a NUL looks equal to any comparison
    // that stops there, and must still be refused for its length.
    const Case kCases[] = {
        {"abcdef", true},
        {"abcde", false},
        {"abcdefg", false},
        {"", false},
        {"abcdeF", false},
        {"Abcdef", false},
        {std::string("abc\0ef", 6), false},
        {std::string("abcdef\0", 7), false},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(orvahost::ConstantTimeEquals(c.given, expected), c.equal) << c.given;
    }
}

}  // namespace
