// The simulated appliance's reads, call by call, on a fresh appliance with
// the journal off (as a serving host runs it), and the module's "get"
// handler on top of them. Every call's result is checked once before it is
// timed.
//
//   sim_read_bench [benchmark arguments]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "host/host.h"
#include "module/orva_platform.h"
#include "module/zef_engine.h"
#include "platform/orvasim.h"

namespace {

constexpr const char kSettingsFile[] = "/etc/orvainfo.conf";
constexpr const char kRsyncKey[] = "use_rsyncd_conf";
constexpr const char kPidFile[] = "/var/run/rsyncd.pid";
constexpr int kNetBackupService = 3;

// One appliance for the whole run, removed at exit. Created on first use;
// never destroyed as an object, so no global constructor runs.
struct Appliance {
    std::string root;
    std::unique_ptr<orvahost::Module> module;
    orvahost::Registry registry;
};

Appliance& TheAppliance() {
    static Appliance* appliance = [] {
        auto* a = new Appliance;
        a->root = (std::filesystem::temp_directory_path() /
                   ("zef-sim-read-bench-" + std::to_string(getpid())))
                      .string();
        std::string error;
        if (!orvasim::InitRoot(a->root, &error)) {
            std::fprintf(stderr, "sim_read_bench: %s\n", error.c_str());
            std::exit(1);
        }
        orvasim::SetRoot(a->root);
        orvasim::SetJournaling(false);
        a->module = orvahost::Module::Load(ZEF_MODULE_PATH, &error);
        if (!a->module || !a->registry.Bind(*a->module, &error)) {
            std::fprintf(stderr, "sim_read_bench: %s\n", error.c_str());
            std::exit(1);
        }
        std::atexit([] { std::filesystem::remove_all(TheAppliance().root); });
        return a;
    }();
    return *appliance;
}

// Runs `call` once and stops the benchmark unless it gives `expected`.
template <typename Call>
bool Checked(benchmark::State& state, Call&& call, int expected) {
    TheAppliance();
    const int got = call();
    if (got != expected) {
        state.SkipWithError(("unexpected result " + std::to_string(got)).c_str());
        return false;
    }
    return true;
}

int EngineStatus() {
    zef_svr_status status{};
    const int rc = zef_svr_get_status(&status);
    const int enabled = status.enabled;
    zef_svr_put_status(&status);
    return rc == 0 ? enabled : -1;
}

void BM_EngineStatus(benchmark::State& state) {
    if (!Checked(state, EngineStatus, 0)) {
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(EngineStatus());
    }
}
BENCHMARK(BM_EngineStatus)->ThreadRange(1, 8)->UseRealTime();

int KeyValue() {
    char value[20];
    return OLIBCFileGetKeyValue(kSettingsFile, kRsyncKey, value, sizeof value, 0);
}

void BM_KeyValue(benchmark::State& state) {
    if (!Checked(state, KeyValue, 2)) {
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(KeyValue());
    }
}
BENCHMARK(BM_KeyValue);

int Capability() {
    return OLIBCSupportGet("support_usb_volume");
}

void BM_Capability(benchmark::State& state) {
    if (!Checked(state, Capability, 1)) {
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Capability());
    }
}
BENCHMARK(BM_Capability);

int ServiceSetting() {
    ORVAServiceSetting setting{};
    return ORVAServiceSettingGet(kNetBackupService, &setting);
}

void BM_ServiceSetting(benchmark::State& state) {
    if (!Checked(state, ServiceSetting, 1)) {
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(ServiceSetting());
    }
}
BENCHMARK(BM_ServiceSetting);

int VolumeParse() {
    ORVAVolumeInfo volume{};
    return VolumePathParseEx("/volume1/share", &volume) == 0 ? static_cast<int>(volume.flags) : -1;
}

void BM_VolumeParse(benchmark::State& state) {
    if (!Checked(state, VolumeParse, 4)) {
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(VolumeParse());
    }
}
BENCHMARK(BM_VolumeParse);

int PidAlive() {
    return OLIBCProcAliveByPidFile(kPidFile);
}

void BM_PidAlive(benchmark::State& state) {
    if (!Checked(state, PidAlive, 1)) {
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(PidAlive());
    }
}
BENCHMARK(BM_PidAlive);

// The module's "get" handler, which asks the engine twice: the platform's
// share of a served get.
int GetHandler() {
    orvahost::Request request;
    const orvahost::Outcome outcome =
        TheAppliance().registry.Dispatch("ORVA.ZEF.Server", 1, "get", request);
    return outcome.reply.success ? 1 : 0;
}

void BM_GetHandler(benchmark::State& state) {
    if (!Checked(state, GetHandler, 1)) {
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetHandler());
    }
}
BENCHMARK(BM_GetHandler)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
