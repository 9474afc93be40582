// A module whose one method sends back the text it was given, so that the
// served path's cost per byte of a request and of its reply shows apart from
// any handler's own work (http_compare.sh, the reply part).
#include <json/value.h>

#include "module/api_entry.h"

namespace {
void Echo(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    response->SetSuccess(request->GetParam("text", Json::Value("")));
}
}  // namespace

extern "C" const APIEntry gTable[] = {
    {"Bench", 1, "echo", Echo},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
