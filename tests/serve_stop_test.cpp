// A stop while calls run on handler threads: the stopping thread reads what
// each handler thread's call is while those threads make it and answer it,
// and the loops are closed beneath them. Built under ThreadSanitizer, a
// shared record touched without its lock shows here.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/host.h"
#include "host/http_server.h"
#include "tests/support/module_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "stop-token-0123456789abcdef";
// Generous: sanitizer builds answer several times slower.
constexpr auto kTimeout = std::chrono::seconds(20);
constexpr unsigned kLoops = 3;
constexpr unsigned kHandlerThreads = 2;
constexpr int kClients = 8;
constexpr auto kLoopCall = std::chrono::milliseconds(2);

// Calls running on handler threads now, and how long such a call goes on
// once the stop has begun.
std::atomic<int> gOnHandlers{0};
std::atomic<bool> gStopping{false};
std::atomic<long> gHoldAfterStopMs{0};

bool OnAHandlerThread() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::strcmp(name, "call") == 0;
}

// On a loop's thread a short call; on a handler thread one that spins until
// the stop has begun and a while after, so the stop always finds it under
// way.
void Spins(ORVA::APIRequest*, ORVA::APIResponse* response) {
    if (!OnAHandlerThread()) {
        std::this_thread::sleep_for(kLoopCall);
        response->SetSuccess(Json::Value("loop"));
        return;
    }
    ++gOnHandlers;
    const Clock::time_point giveUp = Clock::now() + kTimeout;
    while (!gStopping.load() && Clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(gHoldAfterStopMs.load()));
    --gOnHandlers;
    response->SetSuccess(Json::Value("handler"));
}

// One request on a connection of its own, read to its end; false once the
// server no longer takes connections.
bool OneCall(int port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool served = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                  send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(request.size());
    char bytes[4096];
    pollfd ready{fd, POLLIN, 0};
    const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout).count();
    while (served && poll(&ready, 1, static_cast<int>(waitMs)) == 1 &&
           recv(fd, bytes, sizeof bytes, 0) > 0) {
    }
    close(fd);
    return served;
}

struct StopCase {
    const char* label;
    std::chrono::milliseconds grace;
    long holdAfterStopMs;
    bool leftBehind;  // the grace runs out with the calls still under way
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.label;
}

class ServeStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ServeStop, StopsWhileCallsRunOnHandlerThreads) {
    const StopCase& c = GetParam();
    signal(SIGPIPE, SIG_IGN);
    gStopping = false;
    gHoldAfterStopMs = c.holdAfterStopMs;
    static const APIEntry kTable[] = {{"T", 1, "spin", Spins}, {nullptr, 0, nullptr, nullptr}};
    orvahost::Registry registry;
    std::string error;
    ASSERT_TRUE(registry.Bind(kTable, "test", &error)) << error;
    orvahost::HttpServer::Settings settings;
    settings.token = kToken;
    settings.threads = kLoops;
    settings.handlerThreads = kHandlerThreads;
    settings.stopGrace = c.grace;
    std::mutex logMutex;
    std::vector<std::string> log;
    auto server = std::make_unique<orvahost::HttpServer>(
        registry,
        [&](const std::string& line) {
            const std::lock_guard<std::mutex> lock(logMutex);
            log.push_back(line);
        },
        settings);
    ASSERT_TRUE(server->Bind("127.0.0.1", 0, &error)) << error;
    std::thread serving([&] { server->Serve(); });
    const int port = server->Port();
    const std::string request =
        "GET /api?api=T&version=1&method=spin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nAuthorization: Bearer " + kToken + "\r\nConnection: close\r\n\r\n";
    // Calls from several clients at once: when the loops' calls hold every
    // handler thread's room, a loop queues its call for a handler thread.
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            while (!gStopping.load() && OneCall(port, request)) {
            }
        });
    }
    const Clock::time_point giveUp = Clock::now() + kTimeout;
    while (gOnHandlers.load() < static_cast<int>(kHandlerThreads) && Clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int heldAtStop = gOnHandlers.load();
    server->Stop();
    gStopping = true;
    serving.join();
    const std::vector<std::string> unfinished = server->Unfinished();
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(heldAtStop, static_cast<int>(kHandlerThreads)) << c.label;
    if (c.leftBehind) {
        EXPECT_FALSE(unfinished.empty()) << c.label;
        for (const std::string& call : unfinished) {
            EXPECT_EQ(call, "T v1 spin") << c.label;
        }
    } else {
        EXPECT_TRUE(unfinished.empty()) << c.label;
    }
    // The server waits for the calls left behind before it goes.
    server.reset();
    EXPECT_EQ(gOnHandlers.load(), 0) << c.label;
}

const StopCase kStopCases[] = {
    {"EndsWithinTheGrace", std::chrono::seconds(10), 20, false},
    {"OutlastsTheGrace", std::chrono::milliseconds(50), 1000, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServeStop, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& param) {
                             return std::string(param.param.label);
                         });

}  // namespace
