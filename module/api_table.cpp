#include "module/api_entry.h"
#include "module/handlers.h"

// Constant data, complete at load: no code of the module runs to build it.
extern "C" const APIEntry gTable[] = {
    {"ORVA.ZEF.Server", 1, "get", GetServerV1},
    {"ORVA.ZEF.Server", 1, "set", SetServerV1},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
