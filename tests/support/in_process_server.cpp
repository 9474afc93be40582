#include "tests/support/in_process_server.h"

namespace zeftest {

bool InProcessServer::Start(const orvahost::Registry& registry,
                            const orvahost::HttpServer::Settings& settings, std::string* error) {
    server_ = std::make_unique<orvahost::HttpServer>(
        registry,
        [this](const std::string& line) {
            const std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(line);
        },
        settings);
    if (!server_->Bind("127.0.0.1", 0, error)) {
        return false;
    }
    serving_ = std::thread([this] { server_->Serve(); });
    return true;
}

void InProcessServer::Stop() {
    if (serving_.joinable()) {
        server_->Stop();
        serving_.join();
    }
}

std::vector<std::string> InProcessServer::Log() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

bool InProcessServer::Logged(const std::string& fragment) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : log_) {
        if (line.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace zeftest
