#include "host/page.h"

#include <cstring>

#include "host/params.h"

namespace orvahost {

namespace {

constexpr char kIndexFile[] = "index.html";
constexpr char kFragmentToken[] = "/#token=";
// The files served under their own name; the page itself only at "/".
constexpr const char* kPublicFiles[] = {"page.css", "page.js", "errors.js", "icon.svg"};

constexpr int kHttpOk = 200;
constexpr int kHttpSeeOther = 303;
constexpr int kHttpNotFound = 404;
constexpr int kHttpMethodNotAllowed = 405;
constexpr char kGet[] = "GET";
constexpr char kTextType[] = "text/plain; charset=utf-8";

struct TypeByExtension {
    const char* extension;
    const char* type;
};
constexpr TypeByExtension kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".svg", "image/svg+xml"},
};

bool EndsWith(const std::string& text, const char* end) {
    const std::size_t size = std::strlen(end);
    return text.size() >= size && text.compare(text.size() - size, size, end) == 0;
}

const char* ContentType(const std::string& name) {
    for (const TypeByExtension& type : kTypes) {
        if (EndsWith(name, type.extension)) {
            return type.type;
        }
    }
    return "application/octet-stream";
}

// Headers that every page reply carries: the policy, no type guessing, no
// address (which may hold the token) passed on to another site, and no
// stored copies of a page that holds the appliance's state.
void AddPageHeaders(PageReply* reply) {
    reply->headers.emplace_back("Content-Security-Policy", kPageSecurityPolicy);
    reply->headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply->headers.emplace_back("Referrer-Policy", "no-referrer");
    reply->headers.emplace_back("Cache-Control", "no-store");
}

PageReply FileReply(int status, const char* name) {
    PageReply reply;
    reply.status = status;
    const PageFile* file = FindPageFile(name);
    // Every name asked for here is one the build embeds.
    if (file != nullptr) {
        reply.contentType = ContentType(name);
        reply.body.assign(reinterpret_cast<const char*>(file->data), file->size);
    }
    AddPageHeaders(&reply);
    return reply;
}

PageReply Redirect(const std::string& location) {
    PageReply reply;
    reply.status = kHttpSeeOther;
    reply.contentType = kTextType;
    reply.headers.emplace_back("Location", location);
    AddPageHeaders(&reply);
    return reply;
}

const char* PublicFile(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        return nullptr;
    }
    for (const char* name : kPublicFiles) {
        if (path.compare(1, std::string::npos, name) == 0) {
            return name;
        }
    }
    return nullptr;
}

}  // namespace

const PageFile* FindPageFile(const std::string& name) {
    for (std::size_t i = 0; i < kPageFileCount; ++i) {
        if (name == kPageFiles[i].name) {
            return &kPageFiles[i];
        }
    }
    return nullptr;
}

bool IsPagePath(const std::string& path) {
    return path == kPagePath || PublicFile(path) != nullptr;
}

std::string QueryToken(const std::string& query) {
    Fields fields;
    std::string ignored;
    if (!DecodeForm(query, &fields, &ignored) || fields.size() != 1 ||
        fields[0].first != kTokenQueryField) {
        return "";
    }
    return fields[0].second;
}

PageReply AnswerPage(const PageRequest& request, const std::string& token) {
    if (request.method != kGet) {
        PageReply reply;
        reply.status = kHttpMethodNotAllowed;
        reply.contentType = kTextType;
        reply.body = "The page is read with GET.\n";
        reply.headers.emplace_back("Allow", kGet);
        AddPageHeaders(&reply);
        return reply;
    }
    if (const char* name = PublicFile(request.path)) {
        return FileReply(kHttpOk, name);
    }
    if (request.path != kPagePath) {
        PageReply reply;
        reply.status = kHttpNotFound;
        reply.contentType = kTextType;
        AddPageHeaders(&reply);
        return reply;
    }
    // An address of an earlier host: the token moves to the fragment, which
    // the browser keeps to itself. Only the server's own token is sent on,
    // so the reply never carries text a client chose.
    if (request.tokenAccepted) {
        return Redirect(kFragmentToken + token);
    }
    // Any other query never stays in the address bar.
    if (!request.query.empty()) {
        return Redirect(kPagePath);
    }
    return FileReply(kHttpOk, kIndexFile);
}

Json::Value MethodList(const Registry& registry) {
    Json::Value methods(Json::arrayValue);
    for (const BoundMethod& bound : registry.Methods()) {
        Json::Value entry(Json::objectValue);
        entry["api"] = bound.api;
        entry["version"] = bound.version;
        entry["method"] = bound.method;
        entry["module"] = bound.origin;
        methods.append(entry);
    }
    Json::Value list(Json::objectValue);
    list["methods"] = methods;
    return list;
}

}  // namespace orvahost
