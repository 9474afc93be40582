// A module with a global object whose constructor sleeps: its code runs at
// load, where zefhost --check must contain it as it contains a call.
#include <unistd.h>

#include <json/value.h>

#include "module/api_entry.h"

namespace {

struct Sleeper {
    Sleeper() { sleep(600); }
};
const Sleeper gSleeper;

void Answers(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetSuccess(Json::Value());
}

}  // namespace

extern "C" const APIEntry gTable[] = {
    {"T.Sleepy", 1, "get", Answers},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
