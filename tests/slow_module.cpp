// A method that takes 2 ms a call, for a check whose time limit cuts its
// runs of many calls short: the summary must say so.
#include <chrono>
#include <thread>

#include <json/value.h>

#include "module/api_entry.h"

namespace {

void Slow(ORVA::APIRequest*, ORVA::APIResponse* response) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    response->SetSuccess(Json::Value());
}

}  // namespace

extern "C" const APIEntry gTable[] = {
    {"T.Slow", 1, "get", Slow},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
