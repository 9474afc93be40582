// A module that needs a setting before its reads succeed: set stores a
// name in memory, get answers error 1002 until one is stored. Without a
// setup call the check can only test get's error path; with one it tests
// its success too.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>

#include <json/value.h>

#include "module/api_entry.h"

namespace {

constexpr int kNoName = 1001;
constexpr int kNothingStored = 1002;

// Constant-initialised, as nothing may run at load or unload.
constexpr std::size_t kNameBytes = 64;
std::mutex gMutex;
char gName[kNameBytes] = {};
bool gStored = false;

void Set(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    const Json::Value name = request->GetParam("name", Json::Value());
    if (!name.isString() || name.asString().empty()) {
        response->SetError(kNoName, Json::Value());
        return;
    }
    const std::lock_guard<std::mutex> lock(gMutex);
    name.asString().copy(gName, kNameBytes - 1);
    gName[std::min(name.asString().size(), kNameBytes - 1)] = '\0';
    gStored = true;
    response->SetSuccess(Json::Value());
}

void Get(ORVA::APIRequest*, ORVA::APIResponse* response) {
    const std::lock_guard<std::mutex> lock(gMutex);
    if (!gStored) {
        response->SetError(kNothingStored, Json::Value());
        return;
    }
    response->SetSuccess(Json::Value(gName));
}

}  // namespace

extern "C" const APIEntry gTable[] = {
    {"T.Setup", 1, "set", Set},
    {"T.Setup", 1, "get", Get},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
