#pragma once

// zefhost --serve around the server: the token, the open-file limit and the
// connection cap fitted to it, the signals that stop it, the first line,
// the log, and the end. The command line (host/main.cpp) parses the options
// and hands them here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/http_server.h"

namespace orvahost {

// The exit statuses the serving mode shares with the command line.
constexpr int kExitUsage = 2;
// The server ran and stopped on a signal.
constexpr int kExitServed = 0;
// The server could not run on the socket it had bound.
constexpr int kExitServeFailed = 1;

// What the command line asks of the serving mode.
struct ServeOptions {
    std::string address = kDefaultHttpAddress;
    int port = kDefaultHttpPort;
    std::string tokenFile;
    bool noAuth = false;
    std::vector<std::string> allowedHosts;
    std::size_t bodyLimit = kDefaultHttpBodyLimit;
    std::int64_t maxConnections = -1;  // -1: the default, fitted to the open-file limit
    unsigned handlerThreads = 0;       // 0: the server's default
    std::chrono::milliseconds queueWait = kDefaultQueueWait;
    std::string token;          // read from tokenFile before any thread starts
    bool stdoutClosed = false;  // at the start, before /dev/null took its place
};

// Before any module is loaded or thread started: reads the token file,
// blocks the stop signals for every thread to come, and makes a closed
// connection cost a reply, not the process. kExitServed to go on, else
// the exit status; a refusal of what was asked comes with *usage set, for
// the caller to show with its hint.
int PrepareServing(ServeOptions* options, std::string* usage);

// Serves the registry's handlers until a stop signal (SIGHUP, SIGINT or
// SIGTERM; SIGUSR1 and SIGUSR2 are ignored); the exit status, and *usage as
// above. A first line that cannot be written ends it with kExitUsage.
int Serve(const Registry& registry, ServeOptions options, std::string* usage);

}  // namespace orvahost
