#pragma once

// A server in the test's own process on a loopback port of its own, its
// log lines kept for the test to read.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/http_server.h"

namespace zeftest {

class InProcessServer {
public:
    InProcessServer() = default;
    ~InProcessServer() { Stop(); }
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    // Serves the registry's methods with `settings` on a thread of its own;
    // false with the reason when it cannot bind. The registry outlives it.
    bool Start(const orvahost::Registry& registry, const orvahost::HttpServer::Settings& settings,
               std::string* error);
    // Stops the server and waits for its thread; nothing when it is not
    // serving.
    void Stop();
    int Port() const { return server_->Port(); }
    // The lines logged so far.
    std::vector<std::string> Log() const;
    // Whether a line logged so far holds `fragment`.
    bool Logged(const std::string& fragment) const;

private:
    std::unique_ptr<orvahost::HttpServer> server_;
    std::thread serving_;
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
};

}  // namespace zeftest
