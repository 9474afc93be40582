// The handlers share no writable data: many threads call both handlers and
// the utility library at once against the simulated appliance, and several
// host processes switch the same appliance at once. Built with
// ThreadSanitizer too, where any race fails the run.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/orvasim.h"
#include "tests/support/module_fixture.h"
#include "util/attr_writer.h"
#include "util/error.h"
#include "util/json_sort.h"
#include "util/param.h"

namespace {

using zeftest::J;

constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 500;  // each round: get, set, and the utilities
// Looked at between rounds, so a slow build, such as one with a sanitizer, does fewer rounds
// instead of running on without end.
constexpr auto kTimeLimit = std::chrono::seconds(120);

class Concurrency : public zeftest::ModuleTest {};

TEST_F(Concurrency, ThreadsShareNothing) {
    const APIHandler get = zeftest::Handler("get");
    const APIHandler set = zeftest::Handler("set");
    // 7 and 13 share no factor with 30, so ids and names each take all 30 values once, in a
    // shuffled order: entry 1 has id 7 and "share13". Without ties the sort order is unique. All
    // threads read this one list.
    const std::vector<Json::Value> list = [] {
        std::vector<Json::Value> entries;
        for (int i = 0; i < 30; ++i) {
            Json::Value entry(Json::objectValue);
            entry["id"] = (i * 7) % 30;
            entry["name"] = "share" + std::to_string((i * 13) % 30);
            entries.push_back(entry);
        }
        return entries;
    }();
    // Switched before the first thread starts and back after the last has joined, so the setting
    // does not change while handlers run.
    orvasim::SetJournaling(false);
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;

    // Atomic, so that the test's own counters are not a race. The threads only count, and the main
    // thread judges the totals.
    std::atomic<long> calls{0};
    std::atomic<long> replies{0};
    std::atomic<long> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop goes on changing it; the rest is captured by reference
        // and stays alive until the joins below.
        threads.emplace_back([&, t] {
            ORVA_ZEF::JsonCompare compare;
            // Threads 0 to 3 already cover all four combinations: name descending, id ascending,
            // name ascending, id descending.
            compare.SetSortBy(t % 2 == 0 ? "name" : "id");
            compare.SetSortDecreasing(t % 3 == 0);
            const ORVA_ZEF::JsonSorter sorter(compare);
            for (int round = 0; round < kRoundsPerThread; ++round) {
                if (std::chrono::steady_clock::now() > deadline) {
                    return;
                }
                orvahost::Request getRequest(J(R"({"additional":["status"]})"));
                orvahost::Response getResponse;
                get(&getRequest, &getResponse);

                Json::Value params(Json::objectValue);
                // Neighbouring threads ask for opposite states in the same round, so the switches
                // really compete.
                params["enable"] = (round + t) % 2 == 0;
                orvahost::Request setRequest(params);
                orvahost::Response setResponse;
                set(&setRequest, &setResponse);
                calls += 2;

                for (const orvahost::Response* response : {&getResponse, &setResponse}) {
                    replies += static_cast<long>(response->Replies().size());
                    // The size is tested first, so a response without replies is counted as wrong
                    // and its first element is not touched.
                    if (response->Replies().size() != 1 || !response->Replies()[0].success) {
                        ++wrong;
                    }
                }

                Json::Value page;
                bool enable = false;
                const ORVA_ZEF::AttrWriter writer(J(R"(["a","b"])"));
                writer.WriteAddition(page, "a", Json::Value(round));
                // The offset is at most 9 and the page 5 long, so 30 entries always fill it and
                // "total" must be 5. The error key must not depend on the round passed along.
                if (sorter.SortAndFilterJsonByKey(page, "items", list, round % 10, 5) != 0 ||
                    page["total"].asUInt() != 5 ||
                    ORVA_ZEF::GetParam(enable, params["enable"]) != 0 ||
                    ORVA_ZEF::GenErr(210, round)["key"] != "err_zef_not_enable") {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    orvasim::SetJournaling(true);

    std::printf("[ concur   ] %ld handler calls from %d threads\n", calls.load(), kThreads);
    // If the time ran out before any call, the comparison of replies with calls would pass as 0
    // equals 0.
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(replies.load(), calls.load()) << "every call makes exactly one reply";
    EXPECT_EQ(wrong.load(), 0);
}

// Several host processes switch one appliance at once; every request is
// answered and the state files stay readable and consistent.
TEST_F(Concurrency, ProcessesKeepTheApplianceConsistent) {
    constexpr int kProcesses = 4;
    constexpr int kSwitchesPerProcess = 40;
    std::string arguments;
    // Even steps switch on and odd ones off. With 40 steps the last is 39, off, which the final
    // checks rely on; an odd number of steps would break them.
    for (int i = 0; i < kSwitchesPerProcess; ++i) {
        arguments += std::string(i == 0 ? "" : " -- ") +
                     "ORVA.ZEF.Server 1 set enable=" + (i % 2 == 0 ? "true" : "false") +
                     " -- ORVA.ZEF.Server 1 get";
    }
    std::vector<FILE*> pipes;
    for (int p = 0; p < kProcesses; ++p) {
        const std::string command =
            "'" ZEF_HOST_PATH "' --root '" + root_->Path() + "' " + arguments;
        // All processes are started before any output is read, so that they overlap.
        pipes.push_back(popen(command.c_str(), "r"));
        ASSERT_NE(pipes.back(), nullptr);
    }
    int answered = 0;
    for (FILE* pipe : pipes) {
        char line[512];
        // A reply longer than the buffer would arrive in pieces, be counted more than once and
        // fail the prefix check.
        while (std::fgets(line, sizeof(line), pipe) != nullptr) {
            ++answered;
            EXPECT_EQ(std::string(line).rfind("{\"success\":true,", 0), 0u) << line;
        }
        EXPECT_EQ(pclose(pipe), 0);
    }
    // 4 processes, 40 switches and a get after each: 320 lines.
    EXPECT_EQ(answered, kProcesses * kSwitchesPerProcess * 2);

    // The last switch of every process was "off".
    const std::vector<orvahost::Reply> replies = zeftest::Call("get", J("{}"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data, J(R"({"enable":false,"is_multi_client":true})"));
    const std::string map = root_->Read("/etc/servicemap.list");
    EXPECT_EQ(map.find("zef "), std::string::npos) << map;
    const std::string show = "'" ZEF_SIM_TOOL_PATH "' show >/dev/null 2>&1";
    // The variable stands before the command so that the tool reads this test's appliance; its
    // status must be 0.
    EXPECT_EQ(std::system(("ORVA_SIM_ROOT='" + root_->Path() + "' " + show).c_str()), 0);
}

}  // namespace
