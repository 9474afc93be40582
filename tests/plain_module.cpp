// The simplest module another developer writes on the utility library: its
// own table and accessor, nothing else. The build decides whether the table
// the host gets is this one (zef_add_module) or the utility library's (a
// plain -shared build in a process where libZEFServer came first).
#include <json/value.h>

#include "module/api_entry.h"
#include "util/param.h"

namespace {
void Echo(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    std::string text;
    if (ORVA_ZEF::GetParam(text, request->GetParam("text", Json::Value())) != ORVA_ZEF::kParamOk) {
        response->SetError(ORVA_ZEF::kParamMissing, Json::Value());
        return;
    }
    response->SetSuccess(Json::Value(text));
}
}  // namespace

extern "C" const APIEntry gTable[] = {
    {"ORVA.Plain", 1, "echo", Echo},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
