#include "host/page.h"

#include "host/http_status.h"
#include "host/params.h"

namespace orvahost {

namespace {

// The one document, answered only at "/".
constexpr char kIndexFile[] = "index.html";
constexpr char kFragmentToken[] = "/#token=";

constexpr char kGet[] = "GET";
constexpr char kTextType[] = "text/plain; charset=utf-8";
constexpr char kHtmlType[] = "text/html; charset=utf-8";

// Headers that every page reply carries: the policy, no type guessing, no
// address (which may hold the token) passed on to another site, and no
// stored copies of a page that holds the appliance's state.
void AddPageHeaders(PageReply* reply) {
    reply->headers.emplace_back("Content-Security-Policy", kPageSecurityPolicy);
    reply->headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply->headers.emplace_back("Referrer-Policy", "no-referrer");
    reply->headers.emplace_back("Cache-Control", "no-store");
}

PageReply FileReply(int status, const PageFile* file) {
    PageReply reply;
    reply.status = status;
    // Every file asked for here is one the build embeds.
    if (file != nullptr) {
        reply.contentType = file->contentType;
        reply.body.assign(reinterpret_cast<const char*>(file->data), file->size);
    }
    AddPageHeaders(&reply);
    return reply;
}

PageReply Redirect(const std::string& location) {
    PageReply reply;
    reply.status = kStatusSeeOther;
    reply.contentType = kTextType;
    reply.headers.emplace_back("Location", location);
    AddPageHeaders(&reply);
    return reply;
}

const PageFile* PublicFile(std::string_view path) {
    if (path.empty() || path[0] != '/') {
        return nullptr;
    }
    const PageFile* file = FindPageFile(path.substr(1));
    return file != nullptr && file->servedByName ? file : nullptr;
}

std::string EscapedHtml(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

const PageFile* FindPageFile(std::string_view name) {
    for (std::size_t i = 0; i < kPageFileCount; ++i) {
        if (name == kPageFiles[i].name) {
            return &kPageFiles[i];
        }
    }
    return nullptr;
}

bool IsPagePath(std::string_view path) {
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
        reply.status = kStatusMethodNotAllowed;
        reply.contentType = kTextType;
        reply.body = "The page is read with GET.\n";
        reply.headers.emplace_back("Allow", kGet);
        AddPageHeaders(&reply);
        return reply;
    }
    if (const PageFile* file = PublicFile(request.path)) {
        return FileReply(kStatusOk, file);
    }
    if (request.path != kPagePath) {
        PageReply reply;
        reply.status = kStatusNotFound;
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
    return FileReply(kStatusOk, FindPageFile(kIndexFile));
}

PageReply ReadableRefusal(int status, const std::string& heading,
                          const std::vector<std::string>& advice) {
    PageReply reply;
    reply.status = status;
    reply.contentType = kHtmlType;
    const std::string title = EscapedHtml(heading);
    reply.body =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>" +
        title + "</title>\n</head>\n<body>\n<main>\n<h1>" + title + "</h1>\n";
    for (const std::string& paragraph : advice) {
        reply.body += "<p>" + EscapedHtml(paragraph) + "</p>\n";
    }
    reply.body += "</main>\n</body>\n</html>\n";
    AddPageHeaders(&reply);
    return reply;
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
