// Who gets in: the token (from the kernel, a file, or none), the names the
// server answers to, its own origin; the page without a secret.

#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/http_fixture.h"

namespace zeftest {
namespace {

// Only the operator gets in: a request without the token, naming another
// host, or sent from another origin runs no handler, whatever else it has.
TEST_F(HttpProgram, RefusesWhoeverIsNotTheOperator) {
    // The second name as a tunnel forwards it: ssh -L 8080:127.0.0.1:PORT.
    zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0", "--allow-host",
                                             "zef.example", "--allow-host", "127.0.0.1:8080"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << "first line: " << host.FirstLine();
    const std::string token = host.Token();
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string set = std::string(kQuery) + "set&enable=true";

    struct Case {
        const char* label;
        const char* method;
        Head head;
        int status;
        int code;
    };
    const Case kCases[] = {
        {"NoToken", "GET", {"", "", ""}, 401, 105},
        {"WrongToken", "GET", {std::string(token.size(), '0'), "", ""}, 401, 105},
        {"TokenCutShort", "GET", {token.substr(1), "", ""}, 401, 105},
        {"TokenLonger", "GET", {token + "0", "", ""}, 401, 105},
        {"NotBearer", "GET", {"", "", "Authorization: Basic " + token + "\r\n"}, 401, 105},
        {"TokenInQueryOnly", "GET", {"", "", ""}, 401, 105},
        // No cookie is a credential, from the server's own origin neither.
        {"TokenAsCookie",
         "POST",
         {"", "",
          "Cookie: zefhost_token_" + std::to_string(port) + "=" + token + "\r\nOrigin: http://" +
              self + "\r\n"},
         401,
         105},
        {"ForeignHost", "GET", {token, "evil.example", ""}, 403, 105},
        {"ForeignHostWithOurPort",
         "GET",
         {token, "evil.example:" + std::to_string(port), ""},
         403,
         105},
        {"OurHostOtherPort", "GET", {token, "127.0.0.1:1", ""}, 403, 105},
        {"TwoHosts", "GET", {token, "", "Host: localhost\r\n"}, 400, 120},
        {"ForeignOrigin", "GET", {token, "", "Origin: http://evil.example\r\n"}, 403, 105},
        {"NullOrigin", "GET", {token, "", "Origin: null\r\n"}, 403, 105},
        {"OriginOtherScheme", "GET", {token, "", "Origin: https://" + self + "\r\n"}, 403, 105},
        {"Preflight",
         "OPTIONS",
         {"", "", "Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n"},
         405,
         103},
        {"PreflightSameOrigin",
         "OPTIONS",
         {token, "", "Origin: http://" + self + "\r\n"},
         405,
         103},
    };
    for (const Case& c : kCases) {
        Connection connection(port);
        const std::string target =
            std::string(c.label) == "TokenInQueryOnly" ? set + "&token=" + token : set;
        const Reply reply = connection.Exchange(RequestBytes(c.method, target, port, c.head));
        EXPECT_EQ(reply.status, c.status) << c.label;
        EXPECT_EQ(reply.body, ErrorEnvelope(c.code)) << c.label;
        EXPECT_EQ(reply.authenticate, c.status == 401 ? "Bearer" : "") << c.label;
        EXPECT_EQ(reply.allow, c.status == 405 ? "GET, POST" : "") << c.label;
        EXPECT_EQ(reply.cors, "") << c.label;
    }
    // None of them switched the server on.
    Connection check(port);
    EXPECT_EQ(
        check.Exchange(RequestBytes("GET", std::string(kQuery) + "get", port, Authorized(host)))
            .body,
        kDisabled);

    // The names this server answers to, with or without its port, and its
    // own origin.
    const std::string get = std::string(kQuery) + "get";
    const std::string p = ":" + std::to_string(port);
    const Head kAdmitted[] = {
        {token, self, ""},
        {token, "127.0.0.1", ""},
        {token, "localhost" + p, ""},
        {token, "LOCALHOST", ""},
        {token, "[::1]" + p, ""},
        {token, "zef.example" + p, ""},
        {token, "", "Origin: http://" + self + "\r\n"},
        {token, "localhost" + p, "Origin: http://localhost" + p + "\r\n"},
        {"", "", "authorization: bearer " + token + "\r\n"},
        {token, "127.0.0.1:8080", "Origin: http://127.0.0.1:8080\r\n"},
    };
    for (const Head& head : kAdmitted) {
        Connection connection(port);
        const Reply reply = connection.Exchange(RequestBytes("GET", get, port, head));
        EXPECT_EQ(reply.status, 200) << head.host << " " << head.extra;
        EXPECT_EQ(reply.body, kDisabled) << head.host << " " << head.extra;
    }
    // A browser refused for its Host reads a page that says what to do.
    Connection browser(port);
    const Reply page = browser.Exchange(
        RequestBytes("GET", "/", port, {"", "127.0.0.1:8081", "Accept: text/html,*/*;q=0.8\r\n"}));
    EXPECT_EQ(page.status, 403);
    EXPECT_EQ(page.type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("--allow-host 127.0.0.1:8081"), std::string::npos) << page.body;
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    const std::vector<std::string> lines = host.ErrLines();
    EXPECT_EQ(CountContaining(lines, "status=401 code=105"), 7u);
    EXPECT_EQ(CountContaining(lines, "status=403 code=105"), 7u);
    // The token is never written to the log.
    EXPECT_EQ(CountContaining(lines, token), 0u);
}

TEST_F(HttpProgram, TokenComesFromTheKernelOrAFileOrIsOff) {
    // A fresh token at each start.
    std::string first;
    {
        zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0"}));
        first = host.Token();
        ASSERT_EQ(first.size(), 2 * orvahost::kTokenBytes) << host.FirstLine();
    }
    zeftest::HostProcess second(OnRoot(root_, {"--serve", "--port", "0"}));
    EXPECT_NE(second.Token(), first);
    EXPECT_EQ(second.Stop(SIGTERM), 0);

    const std::string tokenFile = root_.Path() + "/token";
    const std::string fileToken = "from-a-file-0123456789";
    root_.Write("/token", fileToken + "\n");
    ASSERT_EQ(chmod(tokenFile.c_str(), 0600), 0);
    {
        zeftest::HostProcess host(
            OnRoot(root_, {"--serve", "--port", "0", "--token-file", tokenFile}));
        static const std::regex kLine(R"(^listening on http://127\.0\.0\.1:[0-9]+/#token=(.*)$)");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(host.FirstLine(), match, kLine)) << host.FirstLine();
        EXPECT_EQ(match.str(1), fileToken);
        static const std::regex kPort(R"(:([0-9]+)/)");
        ASSERT_TRUE(std::regex_search(host.FirstLine(), match, kPort));
        const int port = std::stoi(match.str(1));
        Connection connection(port);
        EXPECT_EQ(connection
                      .Exchange(RequestBytes("GET", std::string(kQuery) + "get", port,
                                             Head{fileToken, "", ""}))
                      .status,
                  200);
    }
    {
        zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0", "--no-auth"}));
        EXPECT_GT(host.Port(), 0) << host.FirstLine();
        EXPECT_EQ(host.Token(), "");
        Connection connection(host.Port());
        EXPECT_EQ(
            connection
                .Exchange(RequestBytes("GET", std::string(kQuery) + "get", host.Port(), Head{}))
                .body,
            kDisabled);
        // Host and Origin still hold.
        Connection foreign(host.Port());
        EXPECT_EQ(foreign
                      .Exchange(RequestBytes("GET", std::string(kQuery) + "get", host.Port(),
                                             Head{"", "evil.example", ""}))
                      .status,
                  403);
        EXPECT_EQ(host.Stop(SIGTERM), 0);
        const std::vector<std::string> lines = host.ErrLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.front().find("--no-auth: no token is asked for"), std::string::npos)
            << lines.front();
    }
}

// The page holds no secret and the host sets no cookie: the page is
// answered to anyone, an old token address moves the token into the
// fragment (which no request carries), and only the bearer header opens
// /api and /methods.
TEST_F(HttpProgram, PageNeedsNoCookieAndOldTokenAddressesMoveToTheFragment) {
    zeftest::HostProcess host(OnRoot(root_, {"--serve", "--port", "0"}));
    const int port = host.Port();
    ASSERT_GT(port, 0) << host.FirstLine();
    const std::string token = host.Token();
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    const std::string cookie = "Cookie: zefhost_token_" + std::to_string(port) + "=" + token +
                               "\r\nOrigin: " + self + "\r\n";
    struct Case {
        const char* label;
        const char* method;
        std::string target;
        Head head;
        int status;
        std::string location;
    };
    const Case kCases[] = {
        {"Page", "GET", "/", {}, 200, ""},
        {"OldTokenAddress", "GET", "/?token=" + token, {}, 303, "/#token=" + token},
        {"WrongToken", "GET", "/?token=" + std::string(token.size(), '0'), {}, 303, "/"},
        {"InjectedText", "GET", "/?token=%0d%0aSet-Cookie:%20a=b", {}, 303, "/"},
        {"MethodsWithBearer", "POST", "/methods", {token, "", ""}, 200, ""},
        {"MethodsWithOldCookie", "POST", "/methods", {"", "", cookie}, 401, ""},
        {"ApiWithOldCookie", "POST", std::string(kQuery) + "get", {"", "", cookie}, 401, ""},
    };
    for (const Case& c : kCases) {
        Connection connection(port);
        const Reply reply = connection.Exchange(RequestBytes(c.method, c.target, port, c.head));
        EXPECT_EQ(reply.status, c.status) << c.label;
        EXPECT_EQ(reply.location, c.location) << c.label;
        EXPECT_EQ(reply.setCookie, "") << c.label;
    }
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    // The old address's token is not logged with it.
    EXPECT_EQ(CountContaining(host.ErrLines(), token), 0u);
}

}  // namespace
}  // namespace zeftest
