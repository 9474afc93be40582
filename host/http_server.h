#pragma once

// The host's serving mode: answers web API requests over HTTP with the
// handlers bound in a Registry, one JSON envelope per request.
//
//   GET  /api?api=NAME&version=N&method=M&FIELD=TEXT...
//   POST /api   with the same fields as application/x-www-form-urlencoded
//               body, as query, or both
//
// A field's text becomes the parameter's JSON value when it is one complete
// JSON text (true, 5, "5", [1,2], {"a":1}, null); any other text arrives as a
// JSON string, so a plain word needs no quotes.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "host/host.h"

namespace httplib {
class Server;
}

namespace orvahost {

constexpr char kDefaultHttpAddress[] = "127.0.0.1";
constexpr int kDefaultHttpPort = 5080;
constexpr std::size_t kDefaultHttpBodyLimit = 64 * 1024;
constexpr char kApiPath[] = "/api";

// The JSON value a request field's text stands for (see the file comment).
Json::Value FieldValue(const std::string& text);

class HttpServer {
public:
    // Receives one finished log line (no newline) per request; calls never
    // overlap, so the sink needs no lock of its own.
    using LogSink = std::function<void(const std::string& line)>;

    struct Settings {
        std::size_t bodyLimit = kDefaultHttpBodyLimit;
        // How long an idle keep-alive connection is held open. Each one holds
        // a worker thread, and stopping waits for them, so it stays short.
        int keepAliveSeconds = 1;
        std::size_t keepAliveRequests = 100;
    };

    // The registry must not change while the server lives: requests read it
    // from several threads without a lock.
    HttpServer(const Registry& registry, LogSink log);
    HttpServer(const Registry& registry, LogSink log, const Settings& settings);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Opens the listening socket; port 0 picks a free one. False with a
    // message when the address cannot be bound (also when it is taken).
    bool Bind(const std::string& address, int port, std::string* error);
    int Port() const { return port_; }
    // "ADDR:PORT", IPv6 addresses in brackets.
    std::string Endpoint() const;

    // Answers requests on the bound socket until Stop(), then waits for the
    // requests under way. False when the listener failed on its own.
    bool Serve();
    // From any thread, before or during Serve(); Serve() then returns (or
    // returns at once). Callers join the serving thread before destroying.
    void Stop();

private:
    void Install();
    void Log(const std::string& line);

    const Registry& registry_;
    LogSink log_;
    Settings settings_;
    std::mutex logMutex_;
    std::unique_ptr<httplib::Server> server_;
    std::string address_;
    int port_ = -1;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> serving_{false};
    std::atomic<bool> served_{false};
};

}  // namespace orvahost
