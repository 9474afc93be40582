// The served path: "get" (and "set") answered over HTTP on loopback by the
// host's server, with 1, 4 and 8 clients each on its own kept-alive
// connection, against the same handlers called directly in this process.
// At the end a table gives what the host costs on top of the handler.
//
// The server runs in this process on a fresh simulated appliance, writes its
// log lines to /dev/null (so that their cost is counted), and every reply is
// checked before it counts.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <json/value.h>

#include "bench/console_output.h"
#include "host/host.h"
#include "host/http_server.h"
#include "platform/orvasim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLoopback[] = "127.0.0.1";
constexpr char kApi[] = "ORVA.ZEF.Server";
constexpr int kVersion = 1;
constexpr char kGetTarget[] = "/api?api=ORVA.ZEF.Server&version=1&method=get";
constexpr char kSetOnTarget[] = "/api?api=ORVA.ZEF.Server&version=1&method=set&enable=true";
constexpr char kSetOffTarget[] = "/api?api=ORVA.ZEF.Server&version=1&method=set&enable=false";
constexpr char kNoMethodTarget[] = "/api?api=ORVA.ZEF.Server&version=1&method=nope";
constexpr char kDone[] = R"({"success":true,"data":null})";
constexpr char kDisabled[] = R"({"success":true,"data":{"enable":false,"is_multi_client":true}})";
constexpr int kClientCounts[] = {1, 4, 8};
constexpr int kClientTimeoutSeconds = 10;

// Everything the benchmarks share: the appliance, the loaded module, the
// registry and the server on its own thread. Built once in main().
struct Stage {
    std::filesystem::path root;
    std::unique_ptr<orvahost::Module> module;
    orvahost::Registry registry;
    int logFd = -1;
    std::unique_ptr<orvahost::HttpServer> server;
    std::thread serving;
};
Stage* gStage = nullptr;  // set in main(); no constructor runs before it

APIHandler HandlerOf(const char* method) {
    for (const APIEntry* entry = gStage->module->Table(); entry->api != nullptr; ++entry) {
        if (std::string(entry->method) == method) {
            return entry->handler;
        }
    }
    throw std::runtime_error(std::string("module has no ") + method);
}

// ---- direct calls --------------------------------------------------------------

void BM_DirectGet(benchmark::State& state) {
    const APIHandler get = HandlerOf("get");
    const Json::Value params(Json::objectValue);
    for (auto _ : state) {
        orvahost::Request request(params);
        orvahost::Response response;
        get(&request, &response);
        if (response.Replies().size() != 1 || !response.Replies().front().success) {
            state.SkipWithError("get did not succeed");
            break;
        }
        benchmark::DoNotOptimize(response.Replies().front().data);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DirectSet(benchmark::State& state) {
    const APIHandler set = HandlerOf("set");
    Json::Value on(Json::objectValue);
    on["enable"] = true;
    Json::Value off(Json::objectValue);
    off["enable"] = false;
    bool enable = true;
    for (auto _ : state) {
        orvahost::Request request(enable ? on : off);
        orvahost::Response response;
        set(&request, &response);
        if (response.Replies().size() != 1 || !response.Replies().front().success) {
            state.SkipWithError("set did not succeed");
            break;
        }
        enable = !enable;
    }
    if (!enable) {
        // Leave the appliance off, as the other benchmarks expect it.
        orvahost::Request request(off);
        orvahost::Response response;
        set(&request, &response);
    }
    state.SetItemsProcessed(state.iterations());
}

// What the host adds besides HTTP: finding the binding, checking the reply
// contract and writing the envelope.
void BM_DispatchGet(benchmark::State& state) {
    for (auto _ : state) {
        orvahost::Request request;
        const orvahost::Outcome outcome = gStage->registry.Dispatch(kApi, kVersion, "get", request);
        std::string envelope = orvahost::Envelope(outcome.reply);
        if (!outcome.reply.success) {
            state.SkipWithError("get did not succeed");
            break;
        }
        benchmark::DoNotOptimize(envelope);
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- over HTTP -------------------------------------------------------------------

// Each benchmark thread is one client with its own connection. The time
// Google Benchmark reports for several threads is the inverse of the total
// rate; each request's own latency is in the counters.
void HttpCalls(benchmark::State& state, const std::vector<const char*>& targets,
               const std::vector<std::string>& expected, int status = 200) {
    httplib::Client client(kLoopback, gStage->server->Port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_url_encode(false);
    client.set_connection_timeout(kClientTimeoutSeconds);
    client.set_read_timeout(kClientTimeoutSeconds);
    std::vector<double> micros;
    micros.reserve(1 << 16);
    std::size_t next = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const httplib::Result result = client.Get(targets[next]);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!result || result->status != status || result->body != expected[next]) {
            state.SkipWithError(result ? ("unexpected reply " + result->body).c_str() : "no reply");
            break;
        }
        next = (next + 1) % targets.size();
    }
    // A run may stop between the halves of a pair (on, off); finish the
    // pair so that every run leaves the appliance as it found it.
    while (next != 0) {
        client.Get(targets[next]);
        next = (next + 1) % targets.size();
    }
    state.SetItemsProcessed(state.iterations());
    if (micros.empty()) {
        return;
    }
    std::sort(micros.begin(), micros.end());
    double sum = 0;
    for (const double m : micros) {
        sum += m;
    }
    auto at = [&micros](double q) {
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
    };
    using benchmark::Counter;
    state.counters["mean_us"] = Counter(sum / micros.size(), Counter::kAvgThreads);
    state.counters["p50_us"] = Counter(at(0.50), Counter::kAvgThreads);
    state.counters["p99_us"] = Counter(at(0.99), Counter::kAvgThreads);
}

void BM_HttpGet(benchmark::State& state) {
    HttpCalls(state, {kGetTarget}, {kDisabled});
}

// The host's whole path with no handler run: the method is unknown.
void BM_HttpNoHandler(benchmark::State& state) {
    HttpCalls(state, {kNoMethodTarget}, {orvahost::ErrorEnvelope(orvahost::kErrorNoSuchMethod)},
              404);
}

// Switches on and off, so that it ends where it began (off).
void BM_HttpSet(benchmark::State& state) {
    HttpCalls(state, {kSetOnTarget, kSetOffTarget}, {kDone, kDone});
}

// ---- summary ---------------------------------------------------------------------

struct Figures {
    double secondsPerCall = 0;  // wall time per call, one client; inverse rate for several
    double perSecond = 0;
    double meanMicros = 0;
    double p99Micros = 0;
};

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    using benchmark::ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            if (run.error_occurred) {
                failed_.push_back(name + ": " + run.error_message);
                continue;
            }
            if (run.run_type != Run::RT_Iteration) {
                continue;
            }
            Figures& figures = figures_[name];
            figures.secondsPerCall =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            auto counter = [&run](const char* key) {
                const auto found = run.counters.find(key);
                return found == run.counters.end() ? 0.0 : found->second.value;
            };
            figures.perSecond = counter("items_per_second");
            figures.meanMicros = counter("mean_us");
            figures.p99Micros = counter("p99_us");
        }
    }
    const Figures* Find(const std::string& name) const {
        const auto found = figures_.find(name);
        return found == figures_.end() ? nullptr : &found->second;
    }
    const std::vector<std::string>& Failed() const { return failed_; }

private:
    std::map<std::string, Figures> figures_;
    std::vector<std::string> failed_;
};

std::string HttpName(const char* function, int clients) {
    return std::string(function) + "/real_time/threads:" + std::to_string(clients);
}

void PrintSummary(const SummaryReporter& reporter) {
    const Figures* directGet = reporter.Find("BM_DirectGet");
    const Figures* directSet = reporter.Find("BM_DirectSet");
    const Figures* dispatch = reporter.Find("BM_DispatchGet");
    std::printf("\nThe served path against a direct call of the handler\n");
    std::printf("%-28s %8s %14s %12s %12s %12s\n", "path", "clients", "requests/s", "mean", "p99",
                "x direct");
    auto row = [](const char* label, int clients, const Figures& f, double meanMicros,
                  const Figures* direct) {
        const double ratio = direct != nullptr && direct->secondsPerCall > 0
                                 ? meanMicros / (direct->secondsPerCall * 1e6)
                                 : 0;
        char p99[32] = "-";  // a direct call's latencies are not kept one by one
        if (f.p99Micros > 0) {
            std::snprintf(p99, sizeof p99, "%.2fus", f.p99Micros);
        }
        std::printf("%-28s %8d %14.0f %10.2fus %12s %11.1fx\n", label, clients, f.perSecond,
                    meanMicros, p99, ratio);
    };
    if (directGet != nullptr) {
        row("get, handler called", 1, *directGet, directGet->secondsPerCall * 1e6, directGet);
    }
    if (dispatch != nullptr) {
        row("get, registry + envelope", 1, *dispatch, dispatch->secondsPerCall * 1e6, directGet);
    }
    for (const int clients : kClientCounts) {
        const Figures* http = reporter.Find(HttpName("BM_HttpGet", clients));
        if (http != nullptr) {
            row("get, over HTTP", clients, *http, http->meanMicros, directGet);
        }
    }
    const Figures* none = reporter.Find(HttpName("BM_HttpNoHandler", 1));
    if (none != nullptr) {
        row("no handler (404), over HTTP", 1, *none, none->meanMicros, directGet);
    }
    if (directSet != nullptr) {
        row("set, handler called", 1, *directSet, directSet->secondsPerCall * 1e6, directSet);
    }
    const Figures* httpSet = reporter.Find(HttpName("BM_HttpSet", 1));
    if (httpSet != nullptr) {
        row("set, over HTTP", 1, *httpSet, httpSet->meanMicros, directSet);
    }
    std::printf("x direct: mean latency of one request over the handler's own time per call.\n");
}

bool StartStage(Stage* stage) {
    char pattern[] = "/tmp/zef-http-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::fprintf(stderr, "http_bench: mkdtemp failed\n");
        return false;
    }
    stage->root = pattern;
    std::string error;
    if (!orvasim::InitRoot(stage->root.string(), &error)) {
        std::fprintf(stderr, "http_bench: %s\n", error.c_str());
        return false;
    }
    orvasim::SetRoot(stage->root.string());
    // The journal is for tests; a benchmark's millions of calls would only
    // measure its trimming.
    orvasim::SetJournaling(false);

    stage->module = orvahost::Module::Load(ZEF_MODULE_PATH, &error);
    if (!stage->module || !stage->registry.Bind(*stage->module, &error)) {
        std::fprintf(stderr, "http_bench: %s\n", error.c_str());
        return false;
    }
    stage->logFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int logFd = stage->logFd;
    stage->server =
        std::make_unique<orvahost::HttpServer>(stage->registry, [logFd](const std::string& line) {
            const std::string text = line + "\n";
            benchmark::DoNotOptimize(write(logFd, text.data(), text.size()));
        });
    if (!stage->server->Bind(kLoopback, 0, &error)) {
        std::fprintf(stderr, "http_bench: %s\n", error.c_str());
        return false;
    }
    orvahost::HttpServer* server = stage->server.get();
    stage->serving = std::thread([server] { server->Serve(); });
    return true;
}

void StopStage(Stage* stage) {
    if (stage->serving.joinable()) {
        stage->server->Stop();
        stage->serving.join();
    }
    stage->server.reset();
    stage->module.reset();
    if (stage->logFd >= 0) {
        close(stage->logFd);
    }
    std::error_code ignored;
    std::filesystem::remove_all(stage->root, ignored);
}

}  // namespace

int main(int argc, char** argv) {
    const benchmark::ConsoleReporter::OutputOptions output = zefbench::ConsoleOutput(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // A client that gives up must cost its reply, not this process.
    signal(SIGPIPE, SIG_IGN);
    Stage stage;
    gStage = &stage;
    if (!StartStage(&stage)) {
        StopStage(&stage);
        return 1;
    }

    benchmark::RegisterBenchmark("BM_DirectGet", BM_DirectGet)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_DispatchGet", BM_DispatchGet)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_DirectSet", BM_DirectSet)->Unit(benchmark::kMicrosecond);
    for (const int clients : kClientCounts) {
        benchmark::RegisterBenchmark("BM_HttpGet", BM_HttpGet)
            ->Threads(clients)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("BM_HttpNoHandler", BM_HttpNoHandler)
        ->Threads(1)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_HttpSet", BM_HttpSet)
        ->Threads(1)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);

    SummaryReporter reporter(output);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    StopStage(&stage);

    PrintSummary(reporter);
    for (const std::string& failure : reporter.Failed()) {
        std::printf("FAILED %s\n", failure.c_str());
    }
    return reporter.Failed().empty() ? 0 : 1;
}
