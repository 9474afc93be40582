// orva-sim: creates and inspects a simulated appliance.
//
//   orva-sim init [DIR]   create the default appliance (existing files are kept)
//   orva-sim root         print the root folder in use
//   orva-sim show         print a summary of the appliance's state

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "module/orva_platform.h"
#include "platform/orvasim.h"
#include "platform/sim_internal.h"

namespace {

namespace in = orvasim::internal;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kNetBackupService = 3;

void Usage(std::ostream& out) {
    out << "usage: orva-sim init [DIR]   create the default appliance in DIR or the root\n"
           "       orva-sim root         print the root folder\n"
           "       orva-sim show         print the appliance's state\n"
           "The root is $ORVA_SIM_ROOT, else "
        << orvasim::DefaultRoot() << ".\n";
}

bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Absolute(const std::string& dir) {
    char buffer[PATH_MAX];
    return realpath(dir.c_str(), buffer) != nullptr ? std::string(buffer) : dir;
}

std::string Missing(const char* appliancePath) {
    return std::string("(") + appliancePath + " missing or unreadable)";
}

// Every key line of a key=value file, or why there are none.
void ShowKeys(const char* title, const char* appliancePath) {
    std::cout << title << " (" << appliancePath << "):";
    std::string text;
    if (!in::ReadFile(orvasim::Resolve(appliancePath), &text)) {
        std::cout << " " << Missing(appliancePath) << "\n";
        return;
    }
    bool any = false;
    for (const in::KeyLine& line : in::ParseKeyLines(text)) {
        if (!line.key.empty()) {
            std::cout << " " << in::FormatKeyLine(line.key, line.value);
            any = true;
        }
    }
    std::cout << (any ? "\n" : " (none)\n");
}

void ShowEngine() {
    std::cout << "sync engine (" << in::kEngineFile << "):";
    std::string text;
    if (!in::ReadFile(orvasim::Resolve(in::kEngineFile), &text)) {
        std::cout << " " << Missing(in::kEngineFile) << "\n";
        return;
    }
    const std::vector<in::KeyLine> lines = in::ParseKeyLines(text);
    std::string enabled = "(missing)";
    std::string activity = "(missing)";
    std::string support;
    in::FindKey(lines, in::kEnabledKey, &enabled);
    in::FindKey(lines, in::kActivityKey, &activity);
    const char* meaning = activity == "0"   ? " (idle)"
                          : activity == "1" ? " (syncing)"
                                            : " (unknown)";
    std::cout << " enabled=" << enabled << " activity=" << activity << meaning << " support=";
    if (in::FindKey(lines, in::kSupportKey, &support)) {
        std::cout << "\"" << support << "\"\n";
    } else {
        std::cout << "(none)\n";
    }
}

void ShowDaemon() {
    std::string text;
    std::cout << "rsync daemon (" << in::kRsyncPidFile << "): ";
    if (!in::ReadFile(orvasim::Resolve(in::kRsyncPidFile), &text)) {
        std::cout << "no pid file, stopped\n";
        return;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    const bool alive = OLIBCProcAliveByPidFile(in::kRsyncPidFile) != 0;
    std::cout << "pid " << text << ", " << (alive ? "running" : "stopped") << "\n";
}

void ShowService() {
    ORVAServiceSetting setting{};
    const int rc = ORVAServiceSettingGet(kNetBackupService, &setting);
    std::cout << "network backup service (" << in::ServiceFile(kNetBackupService) << "): ";
    if (rc < 0) {
        std::cout << Missing(in::ServiceFile(kNetBackupService).c_str()) << "\n";
    } else if (rc == 0) {
        std::cout << "no volume\n";
    } else {
        std::cout << "volume " << setting.volumePath << "\n";
    }
}

void ShowVolumes() {
    std::cout << "volumes (" << in::kVolumesFile << "):";
    std::vector<in::Volume> volumes;
    if (!in::ReadVolumes(&volumes)) {
        std::cout << " " << Missing(in::kVolumesFile) << " or malformed\n";
        return;
    }
    const char* separator = " ";
    for (const in::Volume& v : volumes) {
        std::cout << separator << v.path << " (flags " << v.flags << ")";
        separator = "; ";
    }
    std::cout << (volumes.empty() ? " (none)\n" : "\n");
}

void ShowServiceMap() {
    std::cout << "service map (" << in::kServiceMapFile << "):";
    std::vector<in::WordLine> entries;
    if (!in::ReadWordLines(orvasim::Resolve(in::kServiceMapFile), &entries)) {
        std::cout << " (empty: no map file)\n";
        return;
    }
    const char* separator = " ";
    for (const in::WordLine& e : entries) {
        std::cout << separator << e.first << " on " << e.second;
        separator = "; ";
    }
    std::cout << (entries.empty() ? " (empty)\n" : "\n");
}

int Show() {
    const std::string root = orvasim::Root();
    if (!IsDir(root)) {
        std::cerr << "orva-sim: no simulated appliance at " << root
                  << " (create one with: orva-sim init)\n";
        return kExitFailure;
    }
    std::cout << "root: " << root << "\n";
    ShowEngine();
    ShowKeys("settings", in::kSettingsFile);
    ShowKeys("capabilities", in::kSupportFile);
    ShowDaemon();
    ShowService();
    ShowVolumes();
    ShowServiceMap();
    return kExitOk;
}

int Init(const std::string& dir) {
    std::string error;
    if (!orvasim::InitRoot(dir, &error)) {
        std::cerr << "orva-sim: cannot create the appliance in " << dir << ": " << error << "\n";
        return kExitFailure;
    }
    std::cout << Absolute(dir) << "\n";
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    orvasim::SetJournaling(false);  // one-shot tool: nobody reads the journal
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        Usage(std::cerr);
        return kExitUsage;
    }
    const std::string& command = args[0];
    if (command == "init" && args.size() <= 2) {
        return Init(args.size() == 2 ? args[1] : orvasim::Root());
    }
    if (command == "root" && args.size() == 1) {
        std::cout << orvasim::Root() << "\n";
        return kExitOk;
    }
    if (command == "show" && args.size() == 1) {
        return Show();
    }
    if (command == "help" || command == "--help" || command == "-h") {
        Usage(std::cout);
        return kExitOk;
    }
    std::cerr << "orva-sim: unknown command or wrong arguments: " << command << "\n";
    Usage(std::cerr);
    return kExitUsage;
}
