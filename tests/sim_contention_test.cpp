// The simulated appliance under many calls: what a read spends on its watch
// and its look when files beside it change, and how threads of one process
// wait for a lock another of them holds.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "module/orva_platform.h"
#include "platform/orvasim.h"
#include "tests/support/module_fixture.h"

namespace {

// What the doubles below count, while `gCounting` is on.
std::atomic<bool> gCounting{false};
std::atomic<int> gWatchesAdded{0};
std::atomic<int> gOpenat2Calls{0};
std::atomic<int> gRefusedFlocks{0};

}  // namespace

// The real calls, counted.
extern "C" int inotify_add_watch(int fd, const char* path, std::uint32_t mask) {
    if (gCounting.load()) {
        ++gWatchesAdded;
    }
    return static_cast<int>(syscall(SYS_inotify_add_watch, fd, path, mask));
}

extern "C" long orvasim_openat2(int dirfd, const char* path, const void* how, std::size_t size) {
    if (gCounting.load()) {
        ++gOpenat2Calls;
    }
    return syscall(SYS_openat2, dirfd, path, how, size);
}

extern "C" int flock(int fd, int operation) {
    const int result = static_cast<int>(syscall(SYS_flock, fd, operation));
    if (result != 0 && errno == EWOULDBLOCK && gCounting.load()) {
        ++gRefusedFlocks;
    }
    return result;
}

namespace {

constexpr int kLockFlags = 0x805;
constexpr int kUnlockFlags = 0x800;
constexpr const char kSettingsFile[] = "/etc/orvainfo.conf";
constexpr const char kSibling[] = "/etc/volumes.list";
constexpr const char kKey[] = "use_rsyncd_conf";

void Spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Replaces the file as the appliance does: a new file renamed over it.
void Replace(const std::string& path, const std::string& text) {
    Spit(path + ".new", text);
    std::filesystem::rename(path + ".new", path);
}

std::string Setting(const std::string& value) {
    return std::string(kKey) + "=\"" + value + "\"\n";
}

class SimContention : public zeftest::ModuleTest {
protected:
    void SetUp() override {
        zeftest::ModuleTest::SetUp();
        orvasim::SetJournaling(false);
    }
    void TearDown() override {
        gCounting.store(false);
        zeftest::ModuleTest::TearDown();
    }
};

// Each read names its watches and looks: a file replaced beside the one read
// costs that read nothing, the read file replaced costs the new file's watch
// and a look, and only a change of a folder on the way walks it again.
TEST_F(SimContention, AReadWatchesAndLooksOnlyForWhatChangedOnItsPath) {
    const int probe = inotify_init1(IN_CLOEXEC);
    if (probe < 0) {
        GTEST_SKIP() << "no inotify here: every read takes the look";
    }
    close(probe);
    const std::string file = orvasim::Resolve(kSettingsFile);
    const std::string folder = std::filesystem::path(file).parent_path();
    Spit(file, Setting("a"));
    Spit(orvasim::Resolve(kSibling), "");
    struct Step {
        const char* label;
        std::function<void()> change;
        int watches;  // added by the read after the change
        int opens;    // beneath the root: the look, the open, both or none
        const char* value;
    };
    const Step steps[] = {
        {"first read: the root, its folder and the file", [] {}, 3, 2, "a"},
        {"read again", [] {}, 0, 0, "a"},
        {"a file beside it replaced", [] { Replace(orvasim::Resolve(kSibling), "x\n"); }, 0, 0,
         "a"},
        {"a file beside it replaced again", [] { Replace(orvasim::Resolve(kSibling), "y\n"); }, 0,
         0, "a"},
        {"edited in place: the kept descriptor reads it", [&] { Spit(file, Setting("b")); }, 0, 0,
         "b"},
        {"replaced: the new file's watch, no walk", [&] { Replace(file, Setting("c")); }, 1, 2,
         "c"},
        {"read again after the replacement", [] {}, 0, 0, "c"},
        {"replaced again", [&] { Replace(file, Setting("d")); }, 1, 2, "d"},
        // The look finds the kept file there still: no open.
        {"its folder moved away and back: walked again",
         [&] {
             std::filesystem::rename(folder, folder + ".aside");
             std::filesystem::rename(folder + ".aside", folder);
         },
         3, 1, "d"},
        {"read again after the walk", [] {}, 0, 0, "d"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        step.change();
        gWatchesAdded.store(0);
        gOpenat2Calls.store(0);
        gCounting.store(true);
        char value[16] = {};
        const int length = OLIBCFileGetKeyValue(kSettingsFile, kKey, value, sizeof value, 0);
        gCounting.store(false);
        EXPECT_EQ(length, 1);
        EXPECT_STREQ(value, step.value);
        EXPECT_EQ(gWatchesAdded.load(), step.watches);
        EXPECT_EQ(gOpenat2Calls.load(), step.opens);
    }
}

// A thread keeps the eight files it read last: read in turn, each is read
// again through its kept descriptor, with no look; a ninth sends the oldest
// to the look.
TEST_F(SimContention, AThreadKeepsTheEightFilesItReadLast) {
    const int probe = inotify_init1(IN_CLOEXEC);
    if (probe < 0) {
        GTEST_SKIP() << "no inotify here: every read takes the look";
    }
    close(probe);
    constexpr int kKept = 8;
    const auto name = [](int i) { return "/etc/kept" + std::to_string(i) + ".conf"; };
    for (int i = 0; i <= kKept; ++i) {
        Spit(orvasim::Resolve(name(i)), Setting(std::to_string(i)));
    }
    const auto looks = [&](std::initializer_list<int> files) {
        gOpenat2Calls.store(0);
        gCounting.store(true);
        for (const int i : files) {
            char value[16] = {};
            EXPECT_EQ(OLIBCFileGetKeyValue(name(i).c_str(), kKey, value, sizeof value, 0), 1);
            EXPECT_EQ(std::string(value), std::to_string(i));
        }
        gCounting.store(false);
        return gOpenat2Calls.load();
    };
    struct Round {
        const char* label;
        std::initializer_list<int> files;
        int opens;
    };
    const Round rounds[] = {
        {"first reads: a look and an open each", {0, 1, 2, 3, 4, 5, 6, 7}, 2 * kKept},
        {"again: all kept", {0, 1, 2, 3, 4, 5, 6, 7}, 0},
        {"a ninth file", {8}, 2},
        {"the oldest is no longer kept", {0}, 2},
        {"the newest still are", {8, 0, 7}, 0},
    };
    for (const Round& round : rounds) {
        EXPECT_EQ(looks(round.files), round.opens) << round.label;
    }
}

// Threads of one process that take the same lock wait for each other's
// release, never asking the kernel while another of them holds it.
TEST_F(SimContention, ThreadsWaitForALockWithoutRetrying) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    struct Lock {
        const char* label;
        std::function<bool()> takeAndGive;
    };
    const Lock locks[] = {
        {"the settings lock",
         [] {
             if (OLIBCFileLock(kLockFlags, 5) != 0) {
                 return false;
             }
             std::this_thread::sleep_for(std::chrono::microseconds(200));
             return OLIBCFileUnlock(kUnlockFlags) == 0;
         }},
        {"the state lock, through a set", [] { return ORVAUISetZEF(1, 0, 0) == 0; }},
    };
    for (const Lock& lock : locks) {
        SCOPED_TRACE(lock.label);
        gRefusedFlocks.store(0);
        gCounting.store(true);
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int round = 0; round < kRounds; ++round) {
                    done += lock.takeAndGive() ? 1 : 0;
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        gCounting.store(false);
        EXPECT_EQ(done.load(), kThreads * kRounds);
        EXPECT_EQ(gRefusedFlocks.load(), 0);
    }
}

}  // namespace
