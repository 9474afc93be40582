// Built twice: with ZEF_GLOBAL_OBJECT, a global object whose constructor runs
// at load; without, only what is constant-initialised (a std::mutex, constexpr
// tables), which runs nothing at load.
#include <mutex>
#include <string>

#include <json/value.h>

#include "module/api_entry.h"

namespace {

std::mutex gLock;
constexpr int kSizes[] = {1, 2, 3};
constexpr const char* kNames[] = {"one", "two", "three"};

#ifdef ZEF_GLOBAL_OBJECT
std::string gGreeting = std::string(kNames[0]) + " greeting";
#endif

void Answers(ORVA::APIRequest*, ORVA::APIResponse* response) {
    const std::lock_guard<std::mutex> hold(gLock);
    Json::Value data(Json::objectValue);
    data[kNames[1]] = kSizes[2];
#ifdef ZEF_GLOBAL_OBJECT
    data["greeting"] = gGreeting;
#endif
    response->SetSuccess(data);
}

}  // namespace

extern "C" const APIEntry gTable[] = {
    {"T.Load", 1, "get", Answers},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
