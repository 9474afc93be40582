#include "host/http_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include <httplib.h>

#include "host/params.h"

namespace orvahost {

namespace {

using Clock = std::chrono::steady_clock;

// The HTTP library compresses a reply for a client that accepts it only when
// the reply's type is one it lists by exact name, "application/json" among
// them. Envelopes are small, and compressing one for a browser (brotli) cost
// several times the whole request, so the replies name their charset (they
// are UTF-8) and go out as they are.
constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr char kFormType[] = "application/x-www-form-urlencoded";
constexpr char kServedMethods[] = "GET, POST";
// Methods the library reads a body for (or GET), routed to a handler; any
// other is refused before routing.
constexpr const char* kRoutedMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
constexpr char kAnyPath[] = ".*";
constexpr char kApiField[] = "api";
constexpr char kVersionField[] = "version";
constexpr char kMethodField[] = "method";
constexpr char kAbsent[] = "-";
// Request text in a log line is cut to this many bytes, so that one request
// cannot flood the log.
constexpr std::size_t kLogFieldMax = 64;

constexpr int kHttpOk = 200;
constexpr int kHttpBadRequest = 400;
constexpr int kHttpNotFound = 404;
constexpr int kHttpMethodNotAllowed = 405;
constexpr int kHttpPayloadTooLarge = 413;
constexpr int kHttpServerError = 500;

// When the current request's head was read, stamped before routing. Each
// worker thread answers one request at a time, so a thread's stamp belongs
// to the request it is answering. The replies that the HTTP library makes
// for a request line it cannot parse come before any stamp.
thread_local Clock::time_point tRequestStart;
thread_local bool tRequestStamped = false;

// Request text made safe for a one-line log: no control bytes, no line breaks,
// bounded length. Spaces are kept only where the text is ours.
std::string Printable(const std::string& text, bool keepSpaces) {
    std::string out;
    for (const char c : text.substr(0, kLogFieldMax)) {
        const auto byte = static_cast<unsigned char>(c);
        const bool visible = byte > 0x20 && byte < 0x7f;
        out += (visible || (keepSpaces && byte == 0x20)) ? c : '?';
    }
    if (text.size() > kLogFieldMax) {
        out += "...";
    }
    return out.empty() ? kAbsent : out;
}

// What one log line says about a request besides its timing.
struct LogEntry {
    std::string httpMethod;
    std::string target;  // "API vVERSION METHOD" for /api, else the path
    int code = 0;
    int status = kHttpOk;
    std::string problem;
};

std::string TargetOf(const std::string& api, const std::string& version,
                     const std::string& method) {
    return Printable(api, false) + " v" + Printable(version, false) + " " +
           Printable(method, false);
}

std::string FormatLine(const LogEntry& entry) {
    char elapsed[32] = "-";
    if (tRequestStamped) {
        const double ms =
            std::chrono::duration<double, std::milli>(Clock::now() - tRequestStart).count();
        std::snprintf(elapsed, sizeof elapsed, "%.3fms", ms);
    }
    std::string line = Printable(entry.httpMethod, false) + " " + entry.target +
                       " code=" + std::to_string(entry.code) +
                       " status=" + std::to_string(entry.status) + " " + elapsed;
    if (!entry.problem.empty()) {
        line += ": " + Printable(entry.problem, true);
    }
    return line;
}

// The envelope code for a reply the HTTP library decided on before our
// handler ran: no route, body too large, request unreadable.
int CodeForStatus(int status) {
    if (status == kHttpNotFound) {
        return kErrorNoSuchApi;
    }
    if (status >= kHttpServerError) {
        return kErrorUnknown;
    }
    return kErrorBadParameter;
}

int StatusForOutcome(const Outcome& outcome) {
    if (outcome.problem.empty()) {
        return kHttpOk;
    }
    switch (outcome.reply.code) {
        case kErrorNoSuchApi:
        case kErrorVersionNotSupported:
        case kErrorNoSuchMethod:
            return kHttpNotFound;
        default:
            return kHttpServerError;
    }
}

std::string EndpointText(const std::string& address, int port) {
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace

Json::Value FieldValue(const std::string& text) {
    Json::Value value;
    std::string ignored;
    if (ParseJson(text, &value, &ignored)) {
        return value;
    }
    return Json::Value(text);
}

HttpServer::HttpServer(const Registry& registry, LogSink log)
    : HttpServer(registry, std::move(log), Settings()) {}

HttpServer::HttpServer(const Registry& registry, LogSink log, const Settings& settings)
    : registry_(registry),
      log_(std::move(log)),
      settings_(settings),
      server_(std::make_unique<httplib::Server>()) {
    Install();
}

HttpServer::~HttpServer() {
    Stop();
}

void HttpServer::Log(const std::string& line) {
    if (!log_) {
        return;
    }
    const std::lock_guard<std::mutex> lock(logMutex_);
    log_(line);
}

void HttpServer::Install() {
    httplib::Server& server = *server_;
    server.set_payload_max_length(settings_.bodyLimit);
    server.set_keep_alive_timeout(settings_.keepAliveSeconds);
    server.set_keep_alive_max_count(settings_.keepAliveRequests);
    server.set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which would let a second
    // host bind the same port and silently share its requests.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    auto finish = [this](const httplib::Request& request, httplib::Response& response,
                         const std::string& envelope, LogEntry entry) {
        entry.httpMethod = request.method;
        response.status = entry.status;
        response.set_content(envelope, kJsonType);
        Log(FormatLine(entry));
        tRequestStamped = false;
    };

    auto refuseMethod = [finish](const httplib::Request& request, httplib::Response& response) {
        response.set_header("Allow", kServedMethods);
        LogEntry entry;
        entry.target = Printable(request.path, false);
        entry.code = kErrorNoSuchMethod;
        entry.status = kHttpMethodNotAllowed;
        entry.problem = "HTTP method not served; use GET or POST";
        finish(request, response, ErrorEnvelope(entry.code), entry);
    };
    server.set_pre_routing_handler(
        [refuseMethod](const httplib::Request& request, httplib::Response& response) {
            tRequestStart = Clock::now();
            tRequestStamped = true;
            for (const char* method : kRoutedMethods) {
                if (request.method == method) {
                    return httplib::Server::HandlerResponse::Unhandled;
                }
            }
            // The library reads no body for these methods; should one come,
            // the connection cannot carry another request after it.
            response.set_header("Connection", "close");
            refuseMethod(request, response);
            return httplib::Server::HandlerResponse::Handled;
        });
    // Refused once their body has been read, so that the connection stays
    // usable.
    server.Put(kAnyPath, refuseMethod);
    server.Patch(kAnyPath, refuseMethod);
    server.Delete(kAnyPath, refuseMethod);

    auto answer = [this, finish](const httplib::Request& request, httplib::Response& response) {
        LogEntry entry;
        auto refuse = [&](int code, std::string problem) {
            entry.code = code;
            entry.status = kHttpBadRequest;
            entry.problem = std::move(problem);
            finish(request, response, ErrorEnvelope(code), entry);
        };

        // The library merges query and form fields into one list; keep each
        // name once so that no field silently shadows another.
        std::map<std::string, const std::string*> fields;
        const std::string* repeated = nullptr;
        for (const auto& field : request.params) {
            if (!fields.emplace(field.first, &field.second).second && repeated == nullptr) {
                repeated = &field.first;
            }
        }
        auto take = [&fields](const char* name) -> const std::string* {
            const auto found = fields.find(name);
            if (found == fields.end()) {
                return nullptr;
            }
            const std::string* text = found->second;
            fields.erase(found);
            return text;
        };
        const std::string* api = take(kApiField);
        const std::string* versionText = take(kVersionField);
        const std::string* method = take(kMethodField);
        entry.target =
            TargetOf(api != nullptr ? *api : "", versionText != nullptr ? *versionText : "",
                     method != nullptr ? *method : "");

        if (request.method == "POST" && !request.body.empty() &&
            request.get_header_value("Content-Type").rfind(kFormType, 0) != 0) {
            refuse(kErrorBadParameter, std::string("a POST body must be ") + kFormType);
            return;
        }
        if (repeated != nullptr) {
            refuse(kErrorBadParameter, "field " + *repeated + " given more than once");
            return;
        }
        if (api == nullptr || versionText == nullptr || method == nullptr) {
            refuse(kErrorBadParameter, "a request needs the fields api, version and method");
            return;
        }
        int version = 0;
        if (!ParseVersion(*versionText, &version)) {
            refuse(kErrorVersionNotSupported, "version is not a number");
            return;
        }
        Request call;
        for (const auto& field : fields) {
            if (field.first.empty()) {
                refuse(kErrorBadParameter, "a field has no name");
                return;
            }
            call.Set(field.first, FieldValue(*field.second));
        }

        const Outcome outcome = registry_.Dispatch(*api, version, *method, call);
        entry.code = outcome.reply.success ? 0 : outcome.reply.code;
        entry.status = StatusForOutcome(outcome);
        entry.problem = outcome.problem;
        finish(request, response, Envelope(outcome.reply), entry);
    };
    server.Get(kApiPath, answer);
    server.Post(kApiPath, answer);

    // Every reply of 400 or more passes here; ours already carry their
    // envelope, the library's own (no route, body too large, unreadable
    // request) get one.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [this, finish](const httplib::Request& request, httplib::Response& response) {
            if (!response.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            LogEntry entry;
            entry.target = Printable(request.path, false);
            entry.status = response.status;
            entry.code = CodeForStatus(response.status);
            if (response.status == kHttpNotFound) {
                entry.problem = std::string("no API is served there; use ") + kApiPath;
            } else {
                // The request may not have been read to its end.
                response.set_header("Connection", "close");
                entry.problem =
                    response.status == kHttpPayloadTooLarge
                        ? "body over the limit of " + std::to_string(settings_.bodyLimit) + " bytes"
                        : "not a request the HTTP layer can read";
            }
            finish(request, response, ErrorEnvelope(entry.code), entry);
            return httplib::Server::HandlerResponse::Handled;
        }));

    server.set_exception_handler([finish](const httplib::Request& request,
                                          httplib::Response& response, std::exception_ptr thrown) {
        LogEntry entry;
        entry.target = Printable(request.path, false);
        entry.code = kErrorUnknown;
        entry.status = kHttpServerError;
        entry.problem = "the host failed while answering";
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
            entry.problem += std::string(": ") + e.what();
        } catch (...) {
        }
        finish(request, response, ErrorEnvelope(entry.code), entry);
    });
}

bool HttpServer::Bind(const std::string& address, int port, std::string* error) {
    address_ = address;
    if (port < 0 || port > UINT16_MAX) {
        *error = "port " + std::to_string(port) + " is out of range";
        return false;
    }
    errno = 0;
    int bound = -1;
    if (port == 0) {
        bound = server_->bind_to_any_port(address);
    } else if (server_->bind_to_port(address, port)) {
        bound = port;
    }
    if (bound <= 0) {
        const int why = errno;
        *error = "cannot listen on " + EndpointText(address, port);
        if (why != 0) {
            *error += std::string(": ") + std::strerror(why);
        }
        return false;
    }
    port_ = bound;
    return true;
}

std::string HttpServer::Endpoint() const {
    return EndpointText(address_, port_);
}

bool HttpServer::Serve() {
    // Paired with Stop(): of the two flags each side sets before reading the
    // other's, at least one side sees the other, so a stop is never lost.
    serving_ = true;
    bool ok = true;
    if (!stopRequested_) {
        ok = server_->listen_after_bind();
    }
    served_ = true;
    return ok;
}

void HttpServer::Stop() {
    if (stopRequested_.exchange(true)) {
        return;
    }
    if (!serving_) {
        return;
    }
    // The library ignores a stop that comes before its listener runs; wait
    // for it to start (or to have ended) so that this one counts.
    while (!server_->is_running() && !served_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_->stop();
}

}  // namespace orvahost
