// Where a test's handlers wait until the test lets them go on, as a handler
// waiting for a lock that another process holds would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zeftest {

class Gate {
public:
    // Long enough for an emulated or sanitized process to queue its calls.
    static constexpr std::chrono::seconds kWaitLimit{20};

    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    void Open() {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void Shut() {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    // True once `count` handlers wait at it, within kWaitLimit.
    bool AwaitWaiting(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] { return waiting_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

}  // namespace zeftest
