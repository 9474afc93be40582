#include "host/http_front.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "host/http_status.h"
#include "host/page.h"
#include "host/params.h"

namespace orvahost {

namespace {

constexpr int kMaxPort = 65535;
constexpr char kDigits[] = "0123456789";

// Up to this many fields, a request's are compared pairwise and room for them
// is taken at once; more are checked through a set.
constexpr std::size_t kFewFields = 8;
constexpr char kFormType[] = "application/x-www-form-urlencoded";
constexpr char kGet[] = "GET";
constexpr char kPost[] = "POST";
constexpr char kServedMethods[] = "GET, POST";
constexpr char kBearer[] = "Bearer";
constexpr char kBearerPrefix[] = "Bearer ";
constexpr char kHttpScheme[] = "http://";
constexpr char kHtmlType[] = "text/html";
constexpr char kApiField[] = "api";
constexpr char kVersionField[] = "version";
constexpr char kMethodField[] = "method";
constexpr const char* kLoopbackHosts[] = {"localhost", "127.0.0.1", "[::1]"};

// What a person at a refused browser is told to do.
constexpr char kOpenFirstLine[] =
    "Open the address that zefhost printed as its first line when it started "
    "(listening on http://ADDRESS:PORT/#token=TOKEN).";

// Request text in a log line is cut to this many bytes, so that one request
// cannot flood the log.
constexpr std::size_t kLogFieldMax = 64;
// A call's name besides its three fields: " v", " ", and for each field a
// "..." where it was cut or the "-" of one absent.
constexpr std::size_t kNamedTargetExtra = 3 + 3 * 3;

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::size_t HeaderCount(const FrontRequest& request, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(request.headers.begin(), request.headers.end(),
                      [name](const auto& header) { return SameText(header.first, name); }));
}

// Header fields a request may give once: with two, one reader of the
// request would take the first and another the second (the Host that the
// Origin is compared with, the token, where the body ends and what it is).
constexpr const char* kSingleFields[] = {
    "Host", "Origin", "Authorization", "Content-Length", "Content-Type", "Transfer-Encoding",
};

// The first of those given more than once; "" when none is.
std::string_view RepeatedSingleField(const FrontRequest& request) {
    for (const char* name : kSingleFields) {
        if (HeaderCount(request, name) > 1) {
            return name;
        }
    }
    return {};
}

// The first field of that name; "" when there is none.
std::string_view Header(const FrontRequest& request, std::string_view name) {
    for (const auto& header : request.headers) {
        if (SameText(header.first, name)) {
            return header.second;
        }
    }
    return {};
}

// Why a head may be read two ways, "" when it cannot (RFC 9112): a field
// that must be single given twice, a field folded over lines, a
// Content-Length that is a list (the parser takes "53, 53" as 53, another
// reader may take the first of two fields or refuse it).
std::string TwoWayHead(const FrontRequest& request) {
    if (const std::string_view repeated = RepeatedSingleField(request); !repeated.empty()) {
        return "header " + std::string(repeated) + " given more than once";
    }
    if (request.foldedLine) {
        return "a header is folded over lines";
    }
    const std::string_view length = Header(request, "Content-Length");
    if (length.find_first_not_of(kDigits) != std::string_view::npos) {
        return "Content-Length is not one number";
    }
    return {};
}

std::string_view PathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// NAME:PORT split at the last colon after any bracket; false when there is
// no such colon (a colon with nothing after it names an empty port).
bool SplitHostPort(std::string_view host, std::string_view* name, std::string_view* port) {
    *name = host;
    *port = {};
    const std::size_t close = host.rfind(']');
    const std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
        return false;
    }
    *name = host.substr(0, colon);
    *port = host.substr(colon + 1);
    return true;
}

// Whether a media range's parameters (";level=1;q=0") give it a weight of
// zero, which turns the type down.
bool WeighedZero(std::string_view params) {
    while (!params.empty()) {
        params.remove_prefix(1);  // the ';'
        const std::size_t next = params.find(';');
        const std::string_view param = Trimmed(params.substr(0, next));
        if (param.size() > 2 && Lower(param[0]) == 'q' && param[1] == '=') {
            return param.substr(2).find_first_not_of("0.") == std::string_view::npos;
        }
        params = next == std::string_view::npos ? std::string_view() : params.substr(next);
    }
    return false;
}

// A browser that navigates to an address names text/html; a program's
// client (and the page's own calls) sends */* or a JSON type.
bool WantsHtml(const FrontRequest& request) {
    std::string_view accept = Header(request, "Accept");
    while (!accept.empty()) {
        const std::size_t comma = accept.find(',');
        const std::string_view range = accept.substr(0, comma);
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        const std::size_t semicolon = range.find(';');
        if (SameText(Trimmed(range.substr(0, semicolon)), kHtmlType)) {
            return semicolon == std::string_view::npos || !WeighedZero(range.substr(semicolon));
        }
    }
    return false;
}

// The refusal, made a short page when a person's browser asked for one.
Answer AsPageForBrowsers(Answer answer, const FrontRequest& request, const std::string& heading,
                         const std::vector<std::string>& advice) {
    if (!WantsHtml(request)) {
        return answer;
    }
    PageReply page = ReadableRefusal(answer.status, heading, advice);
    answer.body = std::move(page.body);
    answer.contentType = std::move(page.contentType);
    for (auto& header : page.headers) {
        answer.headers.push_back(std::move(header));
    }
    return answer;
}

int StatusForOutcome(const Outcome& outcome) {
    if (outcome.problem.empty()) {
        return kStatusOk;
    }
    switch (outcome.reply.code) {
        case kErrorNoSuchApi:
        case kErrorVersionNotSupported:
        case kErrorNoSuchMethod:
            return kStatusNotFound;
        default:
            return kStatusServerError;
    }
}

Answer MethodListAnswer(const Registry& registry) {
    Reply list;
    list.success = true;
    list.data = MethodList(registry);
    Answer answer;
    answer.target = kMethodsPath;
    answer.body = Envelope(list);
    answer.contentType = kEnvelopeType;
    return answer;
}

// The query's fields, then the body's, in the order given; false with the
// reason when either cannot be read or the body is not a form.
bool CollectFields(const FrontRequest& request, Fields* fields, std::string* problem) {
    const std::size_t question = request.target.find('?');
    if (question != std::string_view::npos &&
        !DecodeForm(request.target.substr(question + 1), fields, problem)) {
        return false;
    }
    if (request.body.empty()) {
        return true;
    }
    const std::string_view type = Header(request, "Content-Type");
    const std::string_view form(kFormType);
    if (request.method != kPost || !SameText(type.substr(0, form.size()), form)) {
        *problem = std::string("a body must be ") + kFormType;
        return false;
    }
    return DecodeForm(request.body, fields, problem);
}

// What a look through the fields finds: the three that name the call (null
// when absent), the first name given again, and whether one has no name.
struct FieldScan {
    const std::string* api = nullptr;
    const std::string* version = nullptr;
    const std::string* method = nullptr;
    const std::string* repeated = nullptr;
    bool unnamed = false;
};

FieldScan ScanFields(const Fields& fields) {
    FieldScan scan;
    // A call has a few fields: they are compared with each other, with no
    // set to build; a request with many gets the set.
    std::set<std::string_view> seen;
    const bool few = fields.size() <= kFewFields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& field = fields[i];
        const bool again =
            few ? std::any_of(
                      fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(i),
                      [&field](const auto& earlier) { return earlier.first == field.first; })
                : !seen.insert(field.first).second;
        if (again && scan.repeated == nullptr) {
            scan.repeated = &field.first;
        }
        scan.unnamed = scan.unnamed || field.first.empty();
        if (field.first == kApiField) {
            scan.api = &field.second;
        } else if (field.first == kVersionField) {
            scan.version = &field.second;
        } else if (field.first == kMethodField) {
            scan.method = &field.second;
        }
    }
    return scan;
}

// "API vVERSION METHOD" as the log shows it, made once in room taken once.
std::string CallTarget(const FieldScan& scan) {
    const auto shown = [](const std::string* text) {
        return text ? std::string_view(*text).substr(0, kLogFieldMax) : std::string_view();
    };
    std::string target;
    target.reserve(shown(scan.api).size() + shown(scan.version).size() + shown(scan.method).size() +
                   kNamedTargetExtra);
    const auto name = [&target](const std::string* text) {
        AppendPrintable(text ? std::string_view(*text) : std::string_view(), false, &target);
    };
    name(scan.api);
    target += " v";
    name(scan.version);
    target += ' ';
    name(scan.method);
    return target;
}

// Whether the fields make a call: each one's text, no name twice or empty,
// the three that name it, a version that is a number, which it gives. False
// with the envelope's code and the reason.
bool CheckCallFields(const Fields& fields, const FieldScan& scan, int* version, int* code,
                     std::string* problem) {
    *code = kErrorBadParameter;
    for (const auto& field : fields) {
        if (!CheckFieldText(field.first, field.second, problem)) {
            return false;
        }
    }
    if (scan.repeated != nullptr) {
        *problem = "field " + *scan.repeated + " given more than once";
        return false;
    }
    if (scan.unnamed) {
        *problem = "a field has no name";
        return false;
    }
    if (scan.api == nullptr || scan.version == nullptr || scan.method == nullptr) {
        *problem = "a request needs the fields api, version and method";
        return false;
    }
    if (!ParseVersion(*scan.version, version)) {
        *code = kErrorVersionNotSupported;
        *problem = "version is not a number";
        return false;
    }
    return true;
}

// The checked fields as a handler's call: the three that name it, and the
// rest as its parameters.
std::unique_ptr<Call> MakeCall(const Fields& fields, const FieldScan& scan, int version,
                               std::string target) {
    auto call = std::make_unique<Call>();
    for (const auto& field : fields) {
        if (&field.second != scan.api && &field.second != scan.version &&
            &field.second != scan.method) {
            call->request.Set(field.first, FieldValue(field.second));
        }
    }
    call->api = *scan.api;
    call->version = version;
    call->method = *scan.method;
    call->target = std::move(target);
    return call;
}

}  // namespace

bool FoldsALine(std::string_view head) {
    // Each line ends in a line feed; the blank line's is the head's last
    // byte, so whatever follows one inside the head starts a line.
    const char* at = head.data();
    const char* const end = head.data() + head.size();
    while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
        at = static_cast<const char*>(found) + 1;
        if (at < end && (*at == ' ' || *at == '\t')) {
            return true;
        }
    }
    return false;
}

Answer Refusal(int status, int code, std::string problem) {
    Answer answer;
    answer.status = status;
    answer.code = code;
    answer.body = ErrorEnvelope(code);
    answer.contentType = kEnvelopeType;
    answer.problem = std::move(problem);
    if (status == kStatusUnauthorized) {
        answer.headers.emplace_back("WWW-Authenticate", kBearer);
    } else if (status == kStatusMethodNotAllowed) {
        answer.headers.emplace_back("Allow", kServedMethods);
    }
    return answer;
}

void AppendPrintable(std::string_view text, bool keepSpaces, std::string* out) {
    const std::size_t start = out->size();
    for (const char c : text.substr(0, kLogFieldMax)) {
        const auto byte = static_cast<unsigned char>(c);
        const bool visible = byte > 0x20 && byte < 0x7f;
        *out += (visible || (keepSpaces && byte == 0x20)) ? c : '?';
    }
    if (text.size() > kLogFieldMax) {
        *out += "...";
    }
    if (out->size() == start) {
        *out += kAbsentText;
    }
}

std::string Printable(std::string_view text, bool keepSpaces) {
    std::string out;
    AppendPrintable(text, keepSpaces, &out);
    return out;
}

bool ConstantTimeEquals(std::string_view given, const std::string& expected) {
    unsigned char differ = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const char g = i < given.size() ? given[i] : '\0';
        differ |= static_cast<unsigned char>(g ^ expected[i]);
    }
    return differ == 0;
}

bool CheckAllowedHost(const std::string& entry, std::string* problem) {
    std::string_view name;
    std::string_view port;
    const bool hasPort = SplitHostPort(entry, &name, &port);
    const bool bracketed = !name.empty() && name.front() == '[';
    const bool nameOk =
        !name.empty() && (bracketed ? name.back() == ']' && name.size() > 2
                                    : name.find_first_of("[]/: \t") == std::string_view::npos);
    const bool portOk =
        !hasPort || (!port.empty() && port.size() <= 5 &&
                     port.find_first_not_of(kDigits) == std::string_view::npos &&
                     std::stoi(std::string(port)) >= 1 && std::stoi(std::string(port)) <= kMaxPort);
    if (nameOk && portOk) {
        return true;
    }
    *problem =
        "--allow-host needs NAME or NAME:PORT (an IPv6 address in brackets, a port from 1 "
        "to " +
        std::to_string(kMaxPort) + "), not '" + entry + "'";
    return false;
}

Front::Front(const Registry& registry, Settings settings)
    : registry_(registry), settings_(std::move(settings)) {}

bool Front::HostAllowed(std::string_view host) const {
    std::string_view name;
    std::string_view port;
    const bool hasPort = SplitHostPort(host, &name, &port);
    if (name.empty()) {
        return false;
    }
    const bool ourPort = !hasPort || port == std::to_string(settings_.port);
    for (const std::string& allowed : settings_.allowedHosts) {
        std::string_view allowedName;
        std::string_view allowedPort;
        // With its port, an entry admits exactly that: a tunnel's or a
        // proxy's name and port.
        if (SplitHostPort(allowed, &allowedName, &allowedPort)
                ? SameText(host, allowed)
                : ourPort && SameText(name, allowedName)) {
            return true;
        }
    }
    if (!ourPort) {
        return false;
    }
    if (SameText(name, settings_.listenHost)) {
        return true;
    }
    for (const char* loopback : kLoopbackHosts) {
        if (SameText(name, loopback)) {
            return true;
        }
    }
    return false;
}

bool Front::Authorized(const FrontRequest& request) const {
    return settings_.token.empty() || PresentsToken(request);
}

bool Front::PresentsToken(const FrontRequest& request) const {
    if (settings_.token.empty() || HeaderCount(request, "Authorization") != 1) {
        return false;
    }
    const std::string_view given = Header(request, "Authorization");
    const std::string_view prefix(kBearerPrefix);
    return given.size() >= prefix.size() && SameText(given.substr(0, prefix.size()), prefix) &&
           ConstantTimeEquals(given.substr(prefix.size()), settings_.token);
}

Answer Front::Page(const FrontRequest& request, std::string_view path) const {
    const std::size_t question = request.target.find('?');
    PageRequest page;
    page.method = std::string(request.method);
    page.path = std::string(path);
    if (question != std::string_view::npos) {
        page.query = std::string(request.target.substr(question + 1));
    }
    const std::string token = QueryToken(page.query);
    page.tokenAccepted =
        !settings_.token.empty() && !token.empty() && ConstantTimeEquals(token, settings_.token);
    PageReply reply = AnswerPage(page, settings_.token);

    Answer answer;
    answer.status = reply.status;
    answer.target = Printable(path, false);
    answer.body = std::move(reply.body);
    answer.contentType = std::move(reply.contentType);
    answer.headers = std::move(reply.headers);
    return answer;
}

std::optional<Answer> Front::Screen(const FrontRequest& request) const {
    // Before any of them is read: the same refusal whoever sent it and
    // wherever to. The connection ends with it, body read or not: where the
    // request ends may be read two ways.
    if (std::string problem = TwoWayHead(request); !problem.empty()) {
        Answer answer = Refusal(kStatusBadRequest, kErrorBadParameter, std::move(problem));
        answer.target = Printable(PathOf(request.target), false);
        answer.close = true;
        return answer;
    }
    const std::string_view path = PathOf(request.target);
    const std::string_view host = Header(request, "Host");
    const std::string target = Printable(path, false);
    // A page from elsewhere that a name was rebound for sends that name.
    if (HeaderCount(request, "Host") != 1 || !HostAllowed(host)) {
        Answer answer = Refusal(kStatusForbidden, kErrorNotPermitted,
                                "Host " + std::string(host) + " is not a name of this server");
        answer.target = target;
        const std::string named = Printable(host, false);
        return AsPageForBrowsers(
            std::move(answer), request, "This server does not answer to the name " + named,
            {kOpenFirstLine,
             "To reach it under this name, as through an SSH tunnel or a proxy, start "
             "zefhost with --allow-host " +
                 named + " as well."});
    }
    const std::string_view origin = Header(request, "Origin");
    const bool foreignOrigin =
        HeaderCount(request, "Origin") != 0 && !SameText(origin, kHttpScheme + std::string(host));
    const bool pagePath = IsPagePath(path);
    if (pagePath && !foreignOrigin) {
        return Page(request, path);
    }
    if (path != kApiPath && path != kMethodsPath && !pagePath) {
        Answer answer = Refusal(kStatusNotFound, kErrorNoSuchApi,
                                std::string("no API is served there; use ") + kApiPath);
        answer.target = target;
        return AsPageForBrowsers(
            std::move(answer), request, "Nothing is served at " + target,
            {"The control page is at /, the web API at /api.", kOpenFirstLine});
    }
    if (request.method != kGet && request.method != kPost) {
        // A preflight too: no other origin is ever let in.
        Answer answer = Refusal(kStatusMethodNotAllowed, kErrorNoSuchMethod,
                                "HTTP method not served; use GET or POST");
        answer.target = target;
        return answer;
    }
    if (foreignOrigin) {
        Answer answer = Refusal(kStatusForbidden, kErrorNotPermitted,
                                "Origin " + std::string(origin) + " is not this server's");
        answer.target = target;
        return AsPageForBrowsers(
            std::move(answer), request,
            "A page from " + Printable(origin, false) + " may not call this server",
            {"Only the control page this server serves may call its API.", kOpenFirstLine});
    }
    if (!Authorized(request)) {
        Answer answer = Refusal(kStatusUnauthorized, kErrorNotPermitted,
                                "no valid token (Authorization: Bearer TOKEN)");
        answer.target = target;
        return AsPageForBrowsers(
            std::move(answer), request, "This address needs the server's token",
            {std::string(kOpenFirstLine) +
                 " The control page keeps the token from that address and sends it "
                 "with each call.",
             "A program sends it in the header Authorization: Bearer TOKEN."});
    }
    return std::nullopt;
}

Decision Front::Decide(const FrontRequest& request) const {
    if (PathOf(request.target) == kMethodsPath) {
        return MethodListAnswer(registry_);
    }
    Fields fields;
    fields.reserve(kFewFields);
    std::string problem;
    if (!CollectFields(request, &fields, &problem)) {
        return Refusal(kStatusBadRequest, kErrorBadParameter, problem);
    }
    const FieldScan scan = ScanFields(fields);
    std::string target = CallTarget(scan);
    int version = 0;
    int code = 0;
    if (!CheckCallFields(fields, scan, &version, &code, &problem)) {
        Answer answer = Refusal(kStatusBadRequest, code, std::move(problem));
        answer.target = std::move(target);
        return answer;
    }
    return MakeCall(fields, scan, version, std::move(target));
}

Answer Front::Run(Call& call) const {
    const Outcome outcome = registry_.Dispatch(call.api, call.version, call.method, call.request);
    Answer answer;
    // Copied: the call's target names the call under way to other threads
    // (the stop's report) until the call is let go.
    answer.target = call.target;
    answer.status = StatusForOutcome(outcome);
    answer.code = outcome.reply.success ? 0 : outcome.reply.code;
    answer.body = Envelope(outcome.reply);
    answer.contentType = kEnvelopeType;
    answer.problem = outcome.problem;
    return answer;
}

Answer AnswerHere(const Front& front, const FrontRequest& request) {
    if (std::optional<Answer> screened = front.Screen(request)) {
        return std::move(*screened);
    }
    Decision decision = front.Decide(request);
    if (auto* answer = std::get_if<Answer>(&decision)) {
        return std::move(*answer);
    }
    return front.Run(*std::get<std::unique_ptr<Call>>(decision));
}

}  // namespace orvahost
