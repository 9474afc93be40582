// A module that calls a C++ function nothing defines: it cannot be loaded,
// and the loader's message names the function as the source writes it.
#include <json/value.h>

#include "module/api_entry.h"

namespace missing {
int Function(int value);
}  // namespace missing

namespace {
void Get(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetSuccess(Json::Value(missing::Function(1)));
}
}  // namespace

extern "C" const APIEntry gTable[] = {
    {"T.Undefined", 1, "get", Get},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
