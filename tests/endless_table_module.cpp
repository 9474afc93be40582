// A module whose table lacks its all-zero end record: whatever the linker
// puts after gTable is no record, and a host that walks on into it crashes.
// The host must refuse it, saying so, and zefhost --check report it.
#include <json/value.h>

#include "module/api_entry.h"

namespace {
void Get(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetSuccess(Json::Value());
}
}  // namespace

extern "C" const APIEntry gTable[] = {
    {"T.Endless", 1, "get", Get},
};

// Right after the table in the data, as a second table or any constant
// would be: not a record.
extern "C" const char* const gAfterTable[] = {"not", "a", "record", "at", "all"};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
