// A module that keeps its notes where the environment says: a line under
// $HOME, the simulated appliance $HOME holds switched on, and a line in the
// folder $NOTES_DIR names, which it needs (error 1001 without it). The
// check must leave the user's home, appliance and folder as they were, and
// say when no call succeeded.
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include <json/value.h>

#include "module/api_entry.h"
#include "module/orva_platform.h"

namespace orvasim {
// The host's simulated appliance, which a module is not meant to steer.
void SetRoot(const std::string& dir);
}  // namespace orvasim

namespace {

constexpr int kNoFolder = 1001;

void Add(ORVA::APIRequest*, ORVA::APIResponse* response) {
    if (const char* home = std::getenv("HOME")) {
        std::ofstream(std::string(home) + "/notes.txt", std::ios::app) << "a note\n";
        // Once: the environment is no thread's to change while others read it.
        static std::once_flag pointed;
        std::call_once(pointed, [home] {
            const std::string appliance = std::string(home) + "/.local/state/orva-sim";
            setenv("ORVA_SIM_ROOT", appliance.c_str(), 1);
            orvasim::SetRoot("");
        });
        ORVAUISetZEF(1, 0, 0);
    }
    const char* folder = std::getenv("NOTES_DIR");
    if (folder == nullptr) {
        response->SetError(kNoFolder, Json::Value());
        return;
    }
    std::ofstream(std::string(folder) + "/notes.txt", std::ios::app) << "a note\n";
    response->SetSuccess(Json::Value());
}

}  // namespace

extern "C" const APIEntry gTable[] = {
    {"T.Notes", 1, "add", Add},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
