#pragma once

// The control page that the serving mode answers at "/": its files, built
// into the host, and the list of bound methods that the page's console
// offers. The page holds no secret and no state: it takes the token from
// the address's fragment (never sent to a server), keeps it in its tab's
// session storage and sends it as the bearer header on every call. The host
// sets no cookie, so a browser has no credential that it would send to
// this server (or any other port) on a page's behalf.
//
//   GET  /#token=TOKEN   the page (the fragment stays in the browser)
//   GET  /?token=TOKEN   303 to /#token=TOKEN, for addresses of earlier hosts
//   GET  /page.css, /page.js, /errors.js, /icon.svg
//   POST /methods        {"methods":[{"api","version","method","module"},...]},
//                        behind the same access check as /api

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/value.h>

#include "host/host.h"

namespace orvahost {

// One file of host/page/, embedded by the build (page_files.cpp, generated
// from the list in host/CMakeLists.txt).
struct PageFile {
    const char* name;
    const char* contentType;
    // Served at "/" + name; otherwise only where the router chooses it.
    bool servedByName;
    const unsigned char* data;
    std::size_t size;
};
extern const PageFile kPageFiles[];
extern const std::size_t kPageFileCount;

constexpr char kPagePath[] = "/";
constexpr char kMethodsPath[] = "/methods";
constexpr char kTokenQueryField[] = "token";

// Allows the page's own files and requests only: no inline script or style,
// nothing from another host, no framing, forms only to this host.
constexpr char kPageSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// The embedded file of that name, or null.
const PageFile* FindPageFile(std::string_view name);

// A page reply, independent of the HTTP library that sends it.
struct PageReply {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// What the page's router needs to know of a request; the server fills in
// what its access check decided.
struct PageRequest {
    std::string method;  // HTTP method
    std::string path;    // without the query
    std::string query;   // after "?", still encoded
    // The query is exactly "token=" and the server's token (compared by the
    // server, in constant time).
    bool tokenAccepted = false;
};

// True for the paths the page's router answers ("/" and the page's files);
// the API's paths and all others are the server's.
bool IsPagePath(std::string_view path);

// The token a query names when its one field is "token" (decoded as a form
// field); "" otherwise.
std::string QueryToken(const std::string& query);

// Answers a request for a page path. `token` is the server's: a query that
// brought it is sent on to the address that carries it in the fragment.
// No reply sets a cookie.
PageReply AnswerPage(const PageRequest& request, const std::string& token);

// A short page for a person whose browser was refused: a heading that says
// what happened and paragraphs that say what to do, under the page's
// policy. The texts are plain; they are escaped here.
PageReply ReadableRefusal(int status, const std::string& heading,
                          const std::vector<std::string>& advice);

// {"methods":[{"api":...,"version":...,"method":...,"module":...}]} in the
// order the modules and their tables were bound.
Json::Value MethodList(const Registry& registry);

}  // namespace orvahost
