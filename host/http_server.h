#pragma once

// The host's serving mode: answers web API requests over HTTP with the
// handlers bound in a Registry, one JSON envelope per request.
//
//   GET  /api?api=NAME&version=N&method=M&FIELD=TEXT...
//   POST /api   with the same fields as application/x-www-form-urlencoded
//               body, as query, or both
//
// Every /api request carries the server's token (Authorization: Bearer),
// names an allowed Host and, when it has an Origin, the server's own. Those
// rules, the routing and the fields' decoding are the front's
// (host/http_front.h); this class is the transport around it.
//
// Connections are served by asynchronous operations on a few event-loop
// threads, one per core the process may use: a connection that waits for
// its client holds no thread. A handler's call is made on the loop's own
// thread while a handler thread's room is free (a watchdog gives the loop to
// a new thread when the call takes more than a moment, so a handler that
// waits holds up its own request only), else it is queued for a handler
// thread, else answered 503. The parts and their threads are described in
// host/serve/ and host/README.md.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/serve/settings.h"

namespace orvahost {

constexpr char kDefaultHttpAddress[] = "127.0.0.1";
constexpr int kDefaultHttpPort = 5080;
// 128 bits, written as hex.
constexpr std::size_t kTokenBytes = 16;

// A fresh token from the kernel's random source; empty with a message when
// the source cannot be read.
std::string MakeToken(std::string* error);
// Token text as a client must send it: kMinTokenLength to kMaxTokenLength
// characters from the bearer-token alphabet (RFC 6750).
constexpr std::size_t kMinTokenLength = 16;
constexpr std::size_t kMaxTokenLength = 256;
bool IsUsableToken(const std::string& token);

class HttpServer {
public:
    using LogSink = serve::LogSink;
    using Settings = serve::Settings;

    // The registry must not change while the server lives: requests read it
    // from several threads without a lock.
    HttpServer(const Registry& registry, LogSink log, Settings settings);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Opens the listening socket; port 0 picks a free one. False with a
    // message when the address cannot be bound (also when it is taken).
    bool Bind(const std::string& address, int port, std::string* error);
    int Port() const;
    // "ADDR:PORT", IPv6 addresses in brackets.
    std::string Endpoint() const;

    // Lowers (or raises) the connection cap; before Serve().
    void LimitConnections(std::size_t maxConnections);
    // The handler threads it runs, the settings' or the default.
    unsigned HandlerThreads() const;

    // Starts the loops' and handler threads on the bound socket. False with
    // the reason when nothing was bound or a thread cannot be started (none
    // is then left). Serve() starts them itself when this was not called.
    bool Start(std::string* error);
    // Answers requests on the bound socket until Stop(), then lets the
    // requests under way finish within the stop's grace. False when nothing
    // was bound or the threads could not be started.
    bool Serve();
    // After Serve(): "API vVERSION METHOD" of each handler still running
    // when the grace ran out. The server must then not be destroyed (that
    // waits for them) nor its modules unloaded: the process should end.
    std::vector<std::string> Unfinished() const;
    // Then, just before the process ends: joins the handler threads that
    // have ended and detaches the unfinished ones.
    void LetGoOfUnfinished();
    // From any thread, before or during Serve(); Serve() then returns (or
    // returns at once).
    void Stop();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Handler threads when the settings name none: handlers may wait, so twice
// the cores the process may use, at least 4.
unsigned DefaultHandlerThreads();

// True for an address the server may listen on without a token.
bool IsLoopbackAddress(const std::string& address);

}  // namespace orvahost
