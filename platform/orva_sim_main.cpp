// orva-sim: creates and inspects a simulated appliance.
//
//   orva-sim [--root DIR] init [DIR]   create the default appliance (existing files are kept)
//   orva-sim [--root DIR] root         print the root folder in use
//   orva-sim [--root DIR] show [DIR]   print a summary of the appliance's state

#include <dirent.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "module/orva_platform.h"
#include "platform/orvasim.h"
#include "platform/sim_internal.h"
#include "zefserver_version.h"

namespace {

namespace in = orvasim::internal;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kNetBackupService = 3;

constexpr char kProgram[] = "orva-sim";
constexpr char kEndOfOptions[] = "--";
constexpr char kRootOption[] = "--root";

// Written for people and for help2man, which makes the manual page from it.
constexpr char kHelp[] =
    "Usage: orva-sim [--root DIR] init [DIR]\n"
    "  or:  orva-sim [--root DIR] root\n"
    "  or:  orva-sim [--root DIR] show [DIR]\n"
    "Create and inspect a simulated appliance: the sync engine's and the platform's\n"
    "state, kept in plain files under one root folder.\n"
    "\n"
    "Commands:\n"
    "  init [DIR]   create the default appliance in DIR (else the root) and print\n"
    "               its folder; files that exist are kept as they are\n"
    "  root         print the root folder\n"
    "  show [DIR]   print the state of the appliance in DIR (else the root): the\n"
    "               engine, settings, capabilities, the rsync daemon, the network\n"
    "               backup service, volumes and service map\n"
    "\n"
    "Options:\n"
    "  --root DIR   the root folder; else $ORVA_SIM_ROOT, else\n"
    "               ${XDG_STATE_HOME:-$HOME/.local/state}/orva-sim\n"
    "  -h, --help   print this help and exit\n"
    "  --version    print the version and exit\n"
    "  --           end of options: what follows are commands and folders\n"
    "\n"
    "The root must be your own: a folder (not a link) that only you can change,\n"
    "in folders that only you or root can change; another is refused.\n"
    "\n"
    "Exit status: 0 on success, 1 when the appliance cannot be created, or when\n"
    "show finds no appliance in the folder, 2 on a usage problem or a refused root.\n";

int UsageProblem(const std::string& problem) {
    std::cerr << kProgram << ": " << problem << "\n"
              << "Try '" << kProgram << " --help' for more information.\n";
    return kExitUsage;
}

// A root that is not the user's own is refused like a usage problem: the
// command line (or the environment) named it.
int RootRefused(const std::string& problem) {
    std::cerr << kProgram << ": " << problem << "\n";
    return kExitUsage;
}

// A folder with nothing in it (the root made by this run, when it was missing).
bool IsEmpty(int root) {
    const int fd = fcntl(root, F_DUPFD_CLOEXEC, 0);
    DIR* folder = fd >= 0 ? fdopendir(fd) : nullptr;
    if (folder == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    // readdir64: a 32-bit program's readdir fails on a 64-bit kernel's
    // directory offsets (as under an emulator), which would read as empty.
    bool empty = true;
    errno = 0;
    while (const dirent64* entry = readdir64(folder)) {
        const std::string_view name = entry->d_name;
        empty = empty && (name == "." || name == "..");
    }
    const bool read = errno == 0;
    closedir(folder);
    return read && empty;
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
    if (!in::ReadFile(appliancePath, &text)) {
        std::cout << " " << Missing(appliancePath) << "\n";
        return;
    }
    bool any = false;
    in::ForEachKey(text, [&](std::string_view key, std::string_view value) {
        std::cout << " " << in::FormatKeyLine(key, value);
        any = true;
    });
    std::cout << (any ? "\n" : " (none)\n");
}

void ShowEngine() {
    std::cout << "sync engine (" << in::kEngineFile << "):";
    std::string text;
    if (!in::ReadFile(in::kEngineFile, &text)) {
        std::cout << " " << Missing(in::kEngineFile) << "\n";
        return;
    }
    std::string_view enabled = "(missing)";
    std::string_view activity = "(missing)";
    std::string_view support;
    in::FindKeyInText(text, in::kEnabledKey, &enabled);
    in::FindKeyInText(text, in::kActivityKey, &activity);
    const char* meaning = activity == "0"   ? " (idle)"
                          : activity == "1" ? " (syncing)"
                                            : " (unknown)";
    std::cout << " enabled=" << enabled << " activity=" << activity << meaning << " support=";
    if (in::FindKeyInText(text, in::kSupportKey, &support)) {
        std::cout << "\"" << support << "\"\n";
    } else {
        std::cout << "(none)\n";
    }
}

void ShowDaemon() {
    std::string text;
    std::cout << "rsync daemon (" << in::kRsyncPidFile << "): ";
    if (!in::ReadFile(in::kRsyncPidFile, &text)) {
        std::cout << "no pid file, stopped\n";
        return;
    }
    text = in::Trim(text, in::kBlanksAndNewlines);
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
    if (!in::ReadWordLines(in::kServiceMapFile, &entries)) {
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

int Show(const std::string& root) {
    // A folder with none of the state files (an empty one, /etc) is no
    // appliance: listing every file as missing would read as one. A root
    // that was missing has just been made, empty.
    const int fd = in::RootDescriptor();
    if (!in::HoldsAppliance(fd)) {
        if (IsEmpty(fd)) {
            std::cerr << "orva-sim: no simulated appliance at " << root
                      << " (create one with: orva-sim init)\n";
        } else {
            std::cerr << "orva-sim: " << root
                      << " is not a simulated appliance: it holds none of its state files"
                      << " (create one there with: orva-sim init)\n";
        }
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

// The command line split into the command and its arguments; options are
// acted on or refused where they stand.
struct CommandLine {
    std::vector<std::string> words;
    bool help = false;
    bool version = false;
};

// False with the problem when an option is unknown or lacks its value.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* line,
                      std::string* problem) {
    bool options = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!options || arg.size() < 2 || arg[0] != '-') {
            line->words.push_back(arg);
        } else if (arg == kEndOfOptions) {
            options = false;
        } else if (arg == "-h" || arg == "--help") {
            line->help = true;
        } else if (arg == "--version") {
            line->version = true;
        } else if (arg == kRootOption) {
            if (i + 1 == args.size() || args[i + 1].empty()) {
                *problem = "--root needs a folder";
                return false;
            }
            orvasim::SetRoot(args[++i]);
        } else if (arg.rfind(std::string(kRootOption) + "=", 0) == 0) {
            if (arg.size() == std::strlen(kRootOption) + 1) {
                *problem = "--root needs a folder";
                return false;
            }
            orvasim::SetRoot(arg.substr(std::strlen(kRootOption) + 1));
        } else {
            *problem = "unknown option '" + arg + "'";
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    orvasim::SetJournaling(false);  // one-shot tool: nobody reads the journal
    // What the stand-ins log (a link met beneath the root) reaches the
    // person at the terminal, also where no system log daemon runs.
    openlog(kProgram, LOG_PERROR, LOG_USER);
    CommandLine line;
    std::string problem;
    if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &line, &problem)) {
        return UsageProblem(problem);
    }
    if (line.help) {
        std::cout << kHelp;
        return kExitOk;
    }
    if (line.version) {
        std::cout << kProgram << " " << ZEFSERVER_VERSION_STRING << "\n";
        return kExitOk;
    }
    if (line.words.empty()) {
        return UsageProblem("a command is needed: init, root or show");
    }
    const std::string& command = line.words[0];
    const std::size_t extra = line.words.size() - 1;
    std::string root;
    if (command == "init" && extra <= 1) {
        root = extra == 1 ? line.words[1] : std::string();
        const bool usable =
            extra == 1 ? orvasim::CheckRoot(root, &problem) : orvasim::CheckedRoot(&root, &problem);
        return usable ? Init(root) : RootRefused(problem);
    }
    if (command == "root" && extra == 0) {
        if (!orvasim::CheckedRoot(&root, &problem)) {
            return RootRefused(problem);
        }
        std::cout << root << "\n";
        return kExitOk;
    }
    if (command == "show" && extra <= 1) {
        if (extra == 1) {
            orvasim::SetRoot(line.words[1]);
        }
        return orvasim::CheckedRoot(&root, &problem) ? Show(root) : RootRefused(problem);
    }
    if (command == "init" || command == "root" || command == "show") {
        return UsageProblem("too many arguments for " + command);
    }
    return UsageProblem("unknown command '" + command + "'");
}
