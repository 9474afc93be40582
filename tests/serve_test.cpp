// The serving core's parts on their own: how many cores the process is
// given, and how often a flood of one kind of event reaches the log.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/serve/cores.h"
#include "host/serve/serve_log.h"

namespace {

using orvahost::serve::CgroupPath;
using orvahost::serve::CoresOfQuota;

TEST(CoresOfQuota, RoundsTheQuotaUpAndIgnoresNoLimit) {
    struct Case {
        const char* cpuMax;
        std::optional<unsigned> cores;
    };
    // A quota of 150000 in a period of 100000 is one and a half cores and counts as 2, and 50000
    // is half a core and counts as 1. Input that gives no usable limit yields nullopt and not 0:
    // "max", an empty text, a zero on either side, a stray letter in a number, a missing period.
    const Case kCases[] = {
        {"200000 100000\n", 2u},    {"150000 100000", 2u},          {"50000 100000", 1u},
        {"100000 100000", 1u},      {"max 100000\n", std::nullopt}, {"", std::nullopt},
        {"0 100000", std::nullopt}, {"100000 0", std::nullopt},     {"12x 100000", std::nullopt},
        {"100000", std::nullopt},
    };
    for (const Case& c : kCases) {
        // Quoted, so a failure on the empty text still shows which case it was.
        EXPECT_EQ(CoresOfQuota(c.cpuMax), c.cores) << '"' << c.cpuMax << '"';
    }
}

TEST(CoresWithin, IsTheFewerOfAffinityAndQuota) {
    struct Case {
        unsigned affinity;
        std::optional<unsigned> quota;
        unsigned cores;
    };
    // With no quota the affinity stands alone. A quota of 0 beside 4 cores still gives 1, so the
    // result never falls to zero in these cases.
    const Case kCases[] = {
        {8, std::nullopt, 8}, {8, 2u, 2}, {2, 8u, 2}, {4, 4u, 4}, {4, 0u, 1}, {1, 16u, 1},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(orvahost::serve::CoresWithin(c.affinity, c.quota), c.cores)
            << c.affinity << " cores, quota " << (c.quota ? std::to_string(*c.quota) : "none");
    }
}

TEST(CgroupPath, IsTheUnifiedEntry) {
    struct Case {
        const char* procSelfCgroup;
        std::optional<std::string> path;
    };
    // The entry wanted starts with "0::", wherever its line stands, and its path comes back
    // without the newline. Lines of numbered hierarchies alone give nullopt, which is distinct
    // from the root path "/".
    const Case kCases[] = {
        {"0::/system.slice/host.service\n", std::string("/system.slice/host.service")},
        {"12:cpu,cpuacct:/old\n0::/user.slice\n", std::string("/user.slice")},
        {"0::/\n", std::string("/")},
        {"12:cpu,cpuacct:/old\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : kCases) {
        const std::optional<std::string_view> got = CgroupPath(c.procSelfCgroup);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.path)
            << c.procSelfCgroup;
    }
}

TEST(AllowedCores, AreThoseTheAffinityGives) {
    const unsigned cores = orvahost::serve::AllowedCores();
    // The exact number depends on the machine, so only its bounds can be checked.
    EXPECT_GE(cores, 1u);
    EXPECT_LE(cores, std::thread::hardware_concurrency());
}

// A flood of one kind from several threads is one line, then one line a
// second at most with the count of what it stands for.
TEST(ServeLog, RatesAFloodToALineASecondWithItsCount) {
    // The flood's threads share this sink, so the vector needs the lock while they run. The checks
    // below read it without one, as the joins have ended every other writer by then.
    std::mutex mutex;
    std::vector<std::string> lines;
    orvahost::serve::ServeLog log(
        [&](const std::string& line) {
            const std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        },
        10);
    constexpr int kThreads = 4;
    // The whole flood has to end within a second of its first line, or a later call would earn a
    // second line.
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log] {
            for (int i = 0; i < kEach; ++i) {
                log.Rate(orvahost::serve::Rated::kThreadStart, "cannot start a thread");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot start a thread (1 since the last such line)"),
              std::string::npos)
        << lines[0];
    // Another kind is not held back by the first.
    log.Rate(orvahost::serve::Rated::kOutOfMemory, "out of memory");
    ASSERT_EQ(lines.size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    log.Rate(orvahost::serve::Rated::kThreadStart, "cannot start a thread");
    ASSERT_EQ(lines.size(), 3u);
    // The flood made 4 * 500 = 2000 calls and the first was written, leaving 1999 withheld; the
    // call just made brings the count to 2000.
    EXPECT_NE(lines[2].find("(" + std::to_string(kThreads * kEach) + " since the last such line)"),
              std::string::npos)
        << lines[2];
}

// Requests without the token: a few lines a second for each status, the
// rest in one summary once their second is over, which the log asks for.
TEST(ServeLog, SummarisesWithheldLinesAndAsksForTheirTime) {
    std::vector<std::string> lines;
    orvahost::serve::ServeLog log([&](const std::string& line) { lines.push_back(line); }, 2);
    std::vector<orvahost::serve::Clock::time_point> reminders;
    // Set before the first call, so that no withheld line goes by without its reminder.
    log.OnSummaryDue([&](orvahost::serve::Clock::time_point due) { reminders.push_back(due); });
    int admitted = 0;
    for (int i = 0; i < 7; ++i) {
        admitted += log.Admitted(401, false) ? 1 : 0;
    }
    // A request with the token passes though the limit of 2 is used up, and is not among the 5
    // summarised below.
    EXPECT_TRUE(log.Admitted(401, true));
    EXPECT_EQ(admitted, 2);
    // Five lines were withheld, but the first reminder covers them all.
    ASSERT_EQ(reminders.size(), 1u);
    const auto now = orvahost::serve::Clock::now();
    EXPECT_NE(log.Summaries(now), orvahost::serve::kNoDeadline);
    EXPECT_TRUE(lines.empty());
    // Passing the due time itself stands in for waiting until then: the summary is written during
    // this call, and nothing is left to wait for.
    EXPECT_EQ(log.Summaries(reminders[0]), orvahost::serve::kNoDeadline);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("- 5 more lines for requests without the token answered 401 not "
                            "logged (at most 2 a second each)"),
              std::string::npos)
        << lines[0];
}

}  // namespace
