// A second module with a table of its own, for the test that loads it
// globally before libZEFServer.so.
#include "module/api_entry.h"

namespace {
void Foreign(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetSuccess(Json::Value("foreign"));
}
}  // namespace

extern "C" const APIEntry gTable[] = {
    {"ORVA.Foreign", 1, "get", Foreign},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
