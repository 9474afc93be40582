// A module whose methods each do what a check must contain: wait with every
// descriptor closed, stop themselves, leave a daemon, leak a descriptor per
// call, leave threads and mappings, close stdout. zefhost --check must name
// each within its time limit and leave nothing running.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <json/value.h>

#include "module/api_entry.h"

namespace {

// Descriptors a process may have open, more than any test process holds.
constexpr int kDescriptorsClosed = 4096;

void ClosesAllThenWaits(ORVA::APIRequest*, ORVA::APIResponse*) {
    for (int fd = 0; fd < kDescriptorsClosed; ++fd) {
        close(fd);
    }
    for (;;) {
        pause();
    }
}

void StopsItself(ORVA::APIRequest*, ORVA::APIResponse* response) {
    raise(SIGSTOP);
    response->SetSuccess(Json::Value());
}

// Forks a daemon that outlives the call, as a module that starts a helper
// and forgets it would.
void ForksADaemon(ORVA::APIRequest*, ORVA::APIResponse* response) {
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        if (fork() == 0) {
            for (;;) {
                pause();
            }
        }
        _exit(0);
    }
    response->SetSuccess(Json::Value());
}

void LeaksADescriptor(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetSuccess(Json::Value(open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0));
}

// Threads it starts and never ends, at most: a thread a call until then.
constexpr int kThreadsLeft = 64;
std::atomic<int> gThreadsLeft{0};

void LeavesAThread(ORVA::APIRequest*, ORVA::APIResponse* response) {
    if (gThreadsLeft.fetch_add(1) < kThreadsLeft) {
        std::thread([] {
            for (;;) {
                pause();
            }
        }).detach();
    }
    response->SetSuccess(Json::Value());
}

// A page mapped a call, never unmapped; each its own mapping, as protection
// alternating keeps neighbours from merging.
void LeavesAMapping(ORVA::APIRequest*, ORVA::APIResponse* response) {
    static std::atomic<unsigned> calls{0};
    const int protection = calls.fetch_add(1) % 2 == 0 ? PROT_READ : PROT_READ | PROT_WRITE;
    void* page = mmap(nullptr, 4096, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    response->SetSuccess(Json::Value(page != MAP_FAILED));
}

void ClosesStdout(ORVA::APIRequest*, ORVA::APIResponse* response) {
    close(STDOUT_FILENO);
    response->SetSuccess(Json::Value());
}

}  // namespace

extern "C" const APIEntry gTable[] = {
    {"T.Escape", 1, "closes", ClosesAllThenWaits}, {"T.Escape", 1, "stops", StopsItself},
    {"T.Escape", 1, "forks", ForksADaemon},        {"T.Escape", 1, "leaks", LeaksADescriptor},
    {"T.Escape", 1, "threads", LeavesAThread},     {"T.Escape", 1, "maps", LeavesAMapping},
    {"T.Escape", 1, "shuts", ClosesStdout},        {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
