// The floor for the served path: the module's "get" handler called directly
// in this process, on 1 or more threads at once, with the latency of every
// call kept. bench/http_compare.sh prints it beside the same request served
// over HTTP.
//
//   http_bench THREADS SECONDS    prints: direct THREADS REQUESTS/S P50_US P99_US
//
// The handler runs on a fresh simulated appliance; every reply is checked
// before it counts.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "host/host.h"
#include "host/params.h"
#include "platform/orvasim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPercentile50 = 0.50;
constexpr double kPercentile99 = 0.99;
constexpr int kMaxThreads = 1024;
constexpr int kMaxSeconds = 3600;

// Truncates to an index and does not interpolate: with 5 samples, 0.99 * 4 = 3.96 picks index 3,
// not the largest. The caller must sort first, and the empty check keeps size() - 1 from wrapping.
double Percentile(std::vector<double>* sorted, double fraction) {
    if (sorted->empty()) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(sorted->size() - 1));
    return (*sorted)[at];
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t threads = 0;
    std::int64_t seconds = 0;
    if (argc != 3 || !orvahost::ParseBounded(argv[1], 1, kMaxThreads, &threads) ||
        !orvahost::ParseBounded(argv[2], 1, kMaxSeconds, &seconds)) {
        std::fprintf(stderr, "usage: http_bench THREADS SECONDS\n");
        return 2;
    }
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("zef-http-bench-" + std::to_string(getpid()));
    std::string error;
    if (!orvasim::InitRoot(root.string(), &error)) {
        std::fprintf(stderr, "http_bench: %s\n", error.c_str());
        return 1;
    }
    orvasim::SetRoot(root.string());
    orvasim::SetJournaling(false);
    // Declared before the registry that binds to it, so the module is destroyed after the
    // registry.
    const std::unique_ptr<orvahost::Module> module =
        orvahost::Module::Load(ZEF_MODULE_PATH, &error);
    orvahost::Registry registry;
    if (!module || !registry.Bind(*module, &error)) {
        std::fprintf(stderr, "http_bench: %s\n", error.c_str());
        return 1;
    }

    // One deadline serves all threads. A call begun just before it still runs to its end, so the
    // rate uses the measured time rather than SECONDS.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    // One slot per thread, sized before any thread starts. The outer vectors never grow, so each
    // worker writes its own slot without a lock.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
    std::vector<int> failures(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> workers;
    const auto started = Clock::now();
    for (std::int64_t t = 0; t < threads; ++t) {
        // The index is captured by value because the loop changes it. The rest is captured by
        // reference and must outlive the joins below.
        workers.emplace_back([&, t] {
            auto& mine = latencies[static_cast<std::size_t>(t)];
            while (Clock::now() < deadline) {
                // The timed span covers building the request, the dispatch and writing the
                // envelope, but not the check or the bookkeeping.
                const auto begin = Clock::now();
                orvahost::Request request;
                const orvahost::Outcome outcome =
                    registry.Dispatch("ORVA.ZEF.Server", 1, "get", request);
                const std::string envelope = orvahost::Envelope(outcome.reply);
                const auto end = Clock::now();
                if (!outcome.reply.success || envelope.empty()) {
                    ++failures[static_cast<std::size_t>(t)];
                }
                mine.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Read before merging and sorting, so that work does not lower the reported rate.
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    int failed = 0;
    for (std::size_t t = 0; t < latencies.size(); ++t) {
        all.insert(all.end(), latencies[t].begin(), latencies[t].end());
        failed += failures[t];
    }
    std::sort(all.begin(), all.end());
    // Removed before the failure check, so both exits below clean up the directory.
    std::filesystem::remove_all(root);
    // A single failed call withholds the figures, since its latency is among the samples.
    if (failed != 0) {
        std::fprintf(stderr, "http_bench: %d calls did not succeed\n", failed);
        return 1;
    }
    std::printf("direct %lld %.0f %.1f %.1f\n", static_cast<long long>(threads),
                static_cast<double>(all.size()) / elapsed, Percentile(&all, kPercentile50),
                Percentile(&all, kPercentile99));
    return 0;
}
