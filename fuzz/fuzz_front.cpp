// The serving host's front on arbitrary requests. The input is read as a
// request head ("METHOD TARGET" line, "Name: value" lines, an empty line) and
// a body; whatever it holds, the answer must be one the host can send: a
// known status, an envelope that is JSON, a log target of one printable
// line, the page's policy on every HTML reply, no handler reached without
// the token under an allowed name, and a single field given twice or a
// field folded over lines refused.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/host.h"
#include "host/http_front.h"
#include "host/page.h"
#include "host/params.h"

namespace {

constexpr char kToken[] = "fuzz-token-0123456789abcdef";

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void Echoes(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    response->SetSuccess(static_cast<orvahost::Request*>(request)->Params());
}

const orvahost::Front& TheFront() {
    static const orvahost::Registry* registry = [] {
        static const APIEntry kTable[] = {{"T", 1, "echo", Echoes}, {nullptr, 0, nullptr, nullptr}};
        auto* bound = new orvahost::Registry();
        std::string error;
        Require(bound->Bind(kTable, "fuzz", &error));
        return bound;
    }();
    static const orvahost::Front* front = [] {
        orvahost::Front::Settings settings;
        settings.token = kToken;
        settings.allowedHosts = {"zef.example", "127.0.0.1:8080"};
        settings.listenHost = "127.0.0.1";
        settings.port = 4711;
        return new orvahost::Front(*registry, std::move(settings));
    }();
    return *front;
}

std::string_view Line(std::string_view* text) {
    const std::size_t end = text->find('\n');
    const std::string_view line = text->substr(0, end);
    *text = end == std::string_view::npos ? std::string_view() : text->substr(end + 1);
    return line;
}

bool SameName(std::string_view a, std::string_view b) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view HeaderOf(const orvahost::FrontRequest& request, std::string_view name) {
    for (const auto& header : request.headers) {
        if (SameName(header.first, name)) {
            return header.second;
        }
    }
    return {};
}

// Whether a field that must be single comes more than once.
bool RepeatsASingleField(const orvahost::FrontRequest& request) {
    static const char* const kSingle[] = {"Host",           "Origin",       "Authorization",
                                          "Content-Length", "Content-Type", "Transfer-Encoding"};
    for (const char* name : kSingle) {
        std::size_t count = 0;
        for (const auto& header : request.headers) {
            count += SameName(header.first, name) ? 1 : 0;
        }
        if (count > 1) {
            return true;
        }
    }
    return false;
}

void CheckAnswer(const orvahost::Answer& answer) {
    static const int kStatuses[] = {200, 303, 400, 401, 403, 404, 405, 500};
    bool known = false;
    for (const int status : kStatuses) {
        known = known || answer.status == status;
    }
    Require(known);
    for (const char c : answer.target) {
        // Spaces only where the front puts them: "API vVERSION METHOD".
        Require(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f);
    }
    if (answer.contentType.rfind("application/json", 0) == 0) {
        Json::Value envelope;
        std::string error;
        Require(orvahost::ParseJson(answer.body, &envelope, &error));
        Require(envelope.isObject() && envelope["success"].isBool());
    }
    if (answer.contentType.rfind("text/html", 0) == 0) {
        bool policy = false;
        for (const auto& header : answer.headers) {
            policy = policy || (header.first == "Content-Security-Policy" &&
                                header.second == orvahost::kPageSecurityPolicy);
        }
        Require(policy);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    orvahost::FrontRequest request;
    const std::string_view first = Line(&text);
    const std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    request.target = space == std::string_view::npos ? std::string_view() : first.substr(space + 1);
    while (!text.empty()) {
        const std::string_view line = Line(&text);
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        const std::string_view value =
            colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        request.headers.emplace_back(
            line.substr(0, colon),
            value.substr(std::min(value.size(), value.find_first_not_of(' '))));
    }
    request.body = text;
    // The head as sent, through its blank line, as the transport looks at it.
    const std::string_view sent(reinterpret_cast<const char*>(data), size - request.body.size());
    request.foldedLine = orvahost::FoldsALine(sent);

    const orvahost::Front& front = TheFront();
    std::optional<orvahost::Answer> screened = front.Screen(request);
    // A folded head is refused whole, whatever else it says.
    Require(!request.foldedLine || (screened && screened->status == 400 && screened->close));
    if (screened) {
        CheckAnswer(*screened);
        return 0;
    }
    orvahost::Decision decision = front.Decide(request);
    // Past the head: a request that gives a single field twice, refused
    // whole with its connection, or only the operator under a name of this
    // server.
    if (RepeatsASingleField(request)) {
        const auto* refused = std::get_if<orvahost::Answer>(&decision);
        Require(refused != nullptr && refused->status == 400 && refused->close);
        CheckAnswer(*refused);
        return 0;
    }
    Require(front.PresentsToken(request));
    Require(front.HostAllowed(HeaderOf(request, "Host")));
    if (auto* answer = std::get_if<orvahost::Answer>(&decision)) {
        CheckAnswer(*answer);
        return 0;
    }
    CheckAnswer(front.Run(*std::get<std::unique_ptr<orvahost::Call>>(decision)));
    return 0;
}
