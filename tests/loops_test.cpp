// The loops alone, with a timed record of their own in place of a
// connection: its deadlines are checked when they come and not before, the
// next one it asks for is armed, and a stop asks it to end on its loop's
// thread, after which the loop ends.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "host/http_server.h"
#include "host/serve/context.h"
#include "host/serve/loops.h"
#include "host/serve/serve_log.h"

namespace {

using orvahost::serve::Clock;
using orvahost::serve::kNoDeadline;
using orvahost::serve::Loop;
using orvahost::serve::Ticks;

constexpr auto kTimeout = std::chrono::seconds(20);
constexpr auto kStep = std::chrono::milliseconds(10);

// Asks for `deadlines` in turn, each once the one before it has come, and
// leaves its loop when told to end.
class FakeTimed final : public orvahost::serve::Timed {
public:
    FakeTimed(Loop& loop, std::vector<Clock::rep> deadlines)
        : loop_(loop), deadlines_(std::move(deadlines)) {}

    Clock::rep CheckDeadline(Clock::time_point now) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        checkedAt_.push_back(now);
        thread_ = std::this_thread::get_id();
        changed_.notify_all();
        return checkedAt_.size() < deadlines_.size() ? deadlines_[checkedAt_.size()] : kNoDeadline;
    }
    void OnStop() override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++shutdowns_;
            shutdownThread_ = std::this_thread::get_id();
        }
        loop_.Remove(this);
    }

    bool AwaitChecks(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kTimeout, [&] { return checkedAt_.size() >= count; });
    }
    std::vector<Clock::time_point> CheckedAt() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return checkedAt_;
    }
    int Shutdowns() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return shutdowns_;
    }
    bool ShutOnTheLoopsThread() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return shutdownThread_ == thread_ && thread_ != std::this_thread::get_id();
    }

private:
    Loop& loop_;
    const std::vector<Clock::rep> deadlines_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> checkedAt_;
    std::thread::id thread_;
    std::thread::id shutdownThread_;
    int shutdowns_ = 0;
};

bool NoHandOn() {
    return false;
}

TEST(Loops, CheckEachDeadlineWhenItComesAndEndTheirTimedAtTheStop) {
    orvahost::HttpServer::Settings settings;
    orvahost::serve::ServeLog log([](const std::string&) {}, 10);
    orvahost::serve::Context context(settings, log);
    orvahost::serve::Loops loops(context, 1, NoHandOn);
    std::string error;
    ASSERT_TRUE(loops.Start(&error)) << error;
    Loop& loop = loops.At(0);
    const Clock::time_point start = Clock::now();
    const std::vector<Clock::rep> deadlines = {Ticks(start + kStep), Ticks(start + 3 * kStep)};
    FakeTimed timed(loop, deadlines);
    boost::asio::post(loop.io(), [&] { loop.Add(&timed); });
    loop.RemindAt(deadlines[0]);

    // Not an assertion: the loops must still be stopped before they go.
    EXPECT_TRUE(timed.AwaitChecks(deadlines.size())) << "a deadline asked for was never checked";
    const std::vector<Clock::time_point> checked = timed.CheckedAt();
    for (std::size_t i = 0; i < deadlines.size() && i < checked.size(); ++i) {
        EXPECT_GE(Ticks(checked[i]), deadlines[i]) << "deadline " << i << " checked early";
    }

    const auto grace = std::chrono::seconds(5);
    context.stop.deadline = Ticks(Clock::now() + grace);
    context.stop.stopping = true;
    const Clock::time_point stopped = Clock::now();
    loops.Stop();
    loops.Wait();
    EXPECT_EQ(timed.Shutdowns(), 1);
    EXPECT_TRUE(timed.ShutOnTheLoopsThread());
    EXPECT_LT(Clock::now() - stopped, grace) << "the loop waited out the grace";
}

}  // namespace
