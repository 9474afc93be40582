#pragma once

// What the serving core is told: its bounds, its timeouts, its threads and
// where its log lines go. The server's public face (host/http_server.h)
// hands these on as they are; the parts read them from here, so that none
// of them needs the server to know its own settings.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace orvahost {

constexpr std::size_t kDefaultHttpBodyLimit = 64 * 1024;
constexpr std::size_t kHttpHeadLimit = 8 * 1024;
constexpr std::size_t kDefaultMaxConnections = 1024;
// Requests waiting for a handler thread; past this a request is answered
// 503 at once.
constexpr std::size_t kDefaultHandlerQueue = 256;
// How long a stop waits for the requests under way.
constexpr std::chrono::milliseconds kDefaultStopGrace = std::chrono::seconds(5);
// How long a call may wait for a handler thread; then it is answered 503
// and never made.
constexpr std::chrono::milliseconds kDefaultQueueWait = std::chrono::seconds(2);

namespace serve {

// Receives one finished log line (no newline). Called from several threads
// at once: the sink must write each line as a whole.
using LogSink = std::function<void(const std::string& line)>;

struct Settings {
    std::size_t bodyLimit = kDefaultHttpBodyLimit;
    std::size_t maxConnections = kDefaultMaxConnections;
    // The head of a request must be in within this time of the
    // connection's opening or of the previous reply; an idle kept-alive
    // connection is closed when it passes.
    std::chrono::milliseconds headTimeout = std::chrono::seconds(10);
    // The body, once the head is in; and the writing of a reply.
    std::chrono::milliseconds bodyTimeout = std::chrono::seconds(10);
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);
    // Event-loop threads that serve connections; 0: one per core the
    // process may use.
    unsigned threads = 0;
    // Threads that run handlers; 0: DefaultHandlerThreads().
    unsigned handlerThreads = 0;
    std::size_t handlerQueue = kDefaultHandlerQueue;
    std::chrono::milliseconds queueWait = kDefaultQueueWait;
    // After a stop, the requests under way have this long; a handler
    // still running then is left behind (HttpServer::Unfinished()).
    std::chrono::milliseconds stopGrace = kDefaultStopGrace;
    // Lines a second logged for requests without the token, for each
    // status; the rest are counted in one line.
    unsigned unauthenticatedLinesPerSecond = 10;
    // Empty: no token is asked for (only allowed on loopback addresses).
    std::string token;
    // Host names accepted besides the listening address and loopback
    // names: NAME, or NAME:PORT for a port that forwards to this one.
    std::vector<std::string> allowedHosts;
};

}  // namespace serve
}  // namespace orvahost
