// A count shared by two methods without a lock: add increments it, get
// reads it. Nothing crashes and every call makes its one reply, so only
// ThreadSanitizer sees the race (zef_add_module_check's SANITIZE thread).
#include <json/value.h>

#include "module/api_entry.h"

namespace {

unsigned gCount = 0;

void Add(ORVA::APIRequest*, ORVA::APIResponse* response) {
    ++gCount;
    response->SetSuccess(Json::Value());
}

void Get(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetSuccess(Json::Value(gCount));
}

}  // namespace

extern "C" const APIEntry gTable[] = {
    {"T.Count", 1, "add", Add},
    {"T.Count", 1, "get", Get},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
