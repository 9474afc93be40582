// The call runner alone, with clients of its own: the order calls are made
// in, the queue's room and the queue's deadline. A runner whose handler
// threads are not started yet holds the moment a loop has given its room
// back and no handler thread has woken to take the calls waiting for it:
// what the runner decides then is what the tests read.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "host/http_front.h"
#include "host/http_server.h"
#include "host/serve/call_runner.h"
#include "host/serve/context.h"
#include "host/serve/hand_on.h"
#include "host/serve/serve_log.h"
#include "tests/support/gate.h"

namespace {

namespace asio = boost::asio;
using orvahost::Answer;
using orvahost::serve::CallClient;
using orvahost::serve::CallRunner;
using orvahost::serve::HandlerMemory;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = std::chrono::seconds(20);
constexpr int kUnavailable = 503;

using zeftest::Gate;

// The names of the calls made, in the order they began.
class Journal {
public:
    void Made(const std::string& name) {
        const std::lock_guard<std::mutex> lock(mutex_);
        made_.push_back(name);
    }
    std::vector<std::string> Made() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return made_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> made_;
};

// A client whose call is its name, made at once or held at a gate; its
// answer is kept for the test.
class FakeClient final : public CallClient {
public:
    FakeClient(std::string nameIn, Journal& journal, Gate* gate = nullptr)
        : name(std::move(nameIn)), journal_(journal), gate_(gate) {}

    std::optional<Answer> MakeCall() override {
        journal_.Made(name);
        if (gate_ != nullptr) {
            gate_->Pass();
        }
        Answer made;
        made.target = name;
        return made;
    }
    void Answered(Answer given) override { answer = std::move(given); }
    void NotAnswered() override { notAnswered = true; }
    HandlerMemory& AnswerMemory() override { return room_; }

    const std::string name;
    std::optional<Answer> answer;
    bool notAnswered = false;

private:
    Journal& journal_;
    Gate* gate_;
    HandlerMemory room_;
};

class CallRunnerTest : public ::testing::Test {
protected:
    CallRunnerTest() : log_([](const std::string&) {}, 10), work_(asio::make_work_guard(loop_)) {}

    void Make(unsigned threads) {
        context_ = std::make_unique<orvahost::serve::Context>(settings_, log_);
        runner_ = std::make_unique<CallRunner>(*context_, threads);
    }
    std::shared_ptr<FakeClient> Client(const std::string& name, Gate* gate = nullptr) {
        return std::make_shared<FakeClient>(name, journal_, gate);
    }
    // As a loop's thread does: asks inside a handler, and makes a call
    // left with the thread once out of it. No watchdog hands anything on.
    void Run(const std::shared_ptr<FakeClient>& client) {
        orvahost::serve::LoopCaller caller;
        const orvahost::serve::ThisLoopCaller bound(caller);
        runner_->Run(client, client->name, loop_);
        EXPECT_FALSE(orvahost::serve::MakeCallLeftHere());
    }
    // Another loop's thread makes a call held at `gate`, holding a room
    // until the gate opens.
    std::thread HoldARoom(const std::shared_ptr<FakeClient>& client, Gate& gate) {
        std::thread other([this, client] { Run(client); });
        EXPECT_TRUE(gate.AwaitWaiting(1));
        return other;
    }
    // Runs the loop's handlers until every client given has its answer.
    bool AwaitAnswers(const std::vector<std::shared_ptr<FakeClient>>& clients) {
        const Clock::time_point giveUp = Clock::now() + kTimeout;
        auto answered = [&] {
            for (const auto& client : clients) {
                if (!client->answer && !client->notAnswered) {
                    return false;
                }
            }
            return true;
        };
        while (!answered() && Clock::now() < giveUp) {
            loop_.run_one_for(std::chrono::milliseconds(100));
        }
        return answered();
    }

    orvahost::HttpServer::Settings settings_;
    orvahost::serve::ServeLog log_;
    asio::io_context loop_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::unique_ptr<orvahost::serve::Context> context_;
    std::unique_ptr<CallRunner> runner_;
    Journal journal_;
};

// A call that comes while others wait for a handler thread waits behind
// them, though a room is free: it is neither made ahead of them on the
// loop nor refused while the queue, counting the room's idle thread, has
// place for it. The queue's bound still holds.
TEST_F(CallRunnerTest, NewCallsWaitBehindThoseWaiting) {
    settings_.handlerQueue = 1;
    settings_.queueWait = kTimeout;
    Make(1);
    Gate gate;
    auto held = Client("held", &gate);
    std::thread other = HoldARoom(held, gate);
    auto waiting = Client("waiting");
    Run(waiting);  // no room: queued
    gate.Open();
    other.join();
    ASSERT_TRUE(held->answer);
    EXPECT_EQ(held->answer->status, 200);

    // The room is free again and `waiting` still queued.
    auto later = Client("later");
    Run(later);
    EXPECT_FALSE(later->answer) << "made or refused ahead of the call waiting";
    auto beyond = Client("beyond");
    Run(beyond);  // the queue holds 1 and the idle thread's 1
    ASSERT_TRUE(beyond->answer);
    EXPECT_EQ(beyond->answer->status, kUnavailable);

    std::string error;
    ASSERT_TRUE(runner_->Start(&error)) << error;
    ASSERT_TRUE(AwaitAnswers({waiting, later}));
    EXPECT_EQ(waiting->answer->status, 200);
    EXPECT_EQ(later->answer->status, 200);
    EXPECT_EQ(journal_.Made(), (std::vector<std::string>{"held", "waiting", "later"}));
}

// A handler thread that takes a call past the queue's deadline answers it
// 503 and does not make it; one within the deadline is made.
TEST_F(CallRunnerTest, HandlerThreadsHonourTheQueuesDeadline) {
    struct Case {
        const char* label;
        std::chrono::milliseconds wait;
        bool made;
    };
    const Case cases[] = {
        {"PastTheDeadline", std::chrono::milliseconds(1), false},
        {"WithinTheDeadline", std::chrono::seconds(20), true},
    };
    for (const Case& c : cases) {
        settings_.queueWait = c.wait;
        Make(1);
        Gate gate;
        auto held = Client("held", &gate);
        std::thread other = HoldARoom(held, gate);
        auto queued = Client(c.label);
        Run(queued);
        // Past the short deadline before any handler thread is there.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.Open();
        other.join();
        std::string error;
        ASSERT_TRUE(runner_->Start(&error)) << error;
        ASSERT_TRUE(AwaitAnswers({queued})) << c.label;
        ASSERT_TRUE(queued->answer) << c.label;
        EXPECT_EQ(queued->answer->status, c.made ? 200 : kUnavailable) << c.label;
        const std::vector<std::string> calls = journal_.Made();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), c.label), c.made ? 1 : 0) << c.label;
        if (!c.made) {
            EXPECT_EQ(queued->answer->target, c.label);
            EXPECT_FALSE(queued->answer->headers.empty()) << "no Retry-After";
        }
        runner_.reset();
    }
}

// The client's timer at the deadline takes a call still queued out and
// answers it 503; one no longer queued is left to its handler thread.
TEST_F(CallRunnerTest, ExpireAnswersOnlyACallStillQueued) {
    settings_.queueWait = kTimeout;
    Make(1);
    Gate gate;
    auto held = Client("held", &gate);
    std::thread other = HoldARoom(held, gate);
    auto queued = Client("queued");
    Run(queued);
    EXPECT_FALSE(runner_->Expire(held.get())) << "a call under way is no longer queued";
    EXPECT_TRUE(runner_->Expire(queued.get()));
    ASSERT_TRUE(queued->answer);
    EXPECT_EQ(queued->answer->status, kUnavailable);
    EXPECT_FALSE(runner_->Expire(queued.get()));
    gate.Open();
    other.join();
    std::string error;
    ASSERT_TRUE(runner_->Start(&error)) << error;
    runner_.reset();
    EXPECT_EQ(journal_.Made(), std::vector<std::string>{"held"});
}

}  // namespace
