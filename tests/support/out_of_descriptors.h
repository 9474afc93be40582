#pragma once

// The process out of descriptors for a while: every free number up to the
// highest open one is taken, and the soft limit is lowered to just above it,
// so the next descriptor anyone asks for (the server's accept among them)
// is refused. Given back at End(), or when it goes.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace zeftest {

class OutOfDescriptors {
public:
    OutOfDescriptors() = default;
    ~OutOfDescriptors() { End(); }
    OutOfDescriptors(const OutOfDescriptors&) = delete;
    OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;

    // False when the limit cannot be read or lowered (nothing then taken).
    bool Begin() {
        int highest = 0;
        for (int fd = 0; fd < kHighestLooked; ++fd) {
            highest = fcntl(fd, F_GETFD) != -1 ? fd : highest;
        }
        // Every number below the limit taken: the lowest free one is what
        // the next open would get.
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                break;
            }
            fillers_.push_back(fd);
            if (fd > highest) {
                break;  // past the limit to be: no hole left below it
            }
        }
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
            End();
            return false;
        }
        rlimit none = saved_;
        none.rlim_cur = static_cast<rlim_t>(highest + 1);
        lowered_ = setrlimit(RLIMIT_NOFILE, &none) == 0;
        if (!lowered_) {
            End();
        }
        return lowered_;
    }

    // The limit as it was, and the numbers taken free again.
    void End() {
        if (lowered_) {
            setrlimit(RLIMIT_NOFILE, &saved_);
            lowered_ = false;
        }
        for (const int fd : fillers_) {
            close(fd);
        }
        fillers_.clear();
    }

private:
    static constexpr int kHighestLooked = 65536;

    rlimit saved_{};
    bool lowered_ = false;
    std::vector<int> fillers_;
};

}  // namespace zeftest
