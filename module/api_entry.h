#pragma once

#include <cstddef>
#include <cstdint>

#include "module/export.h"
#include "module/orva_api.h"

using APIHandler = void (*)(ORVA::APIRequest*, ORVA::APIResponse*);

// One record of the table that the host walks up to its all-zero record.
struct APIEntry {
    const char* api;
    int32_t version;
    const char* method;
    APIHandler handler;
};
// The host reads the table by this layout, whatever compiler built the module:
// one pointer-sized slot per field, the version padded to a pointer.
static_assert(offsetof(APIEntry, api) == 0, "api name at slot 0");
static_assert(offsetof(APIEntry, version) == sizeof(void*), "version at slot 1");
static_assert(offsetof(APIEntry, method) == 2 * sizeof(void*), "method name at slot 2");
static_assert(offsetof(APIEntry, handler) == 3 * sizeof(void*), "handler at slot 3");
static_assert(sizeof(APIEntry) == 4 * sizeof(void*), "an API record is four slots");

extern "C" {
ZEF_API const APIEntry* GetAPITable(void);
ZEF_API extern const APIEntry gTable[];
}
