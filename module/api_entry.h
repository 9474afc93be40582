#pragma once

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

extern "C" {
ZEF_API const APIEntry* GetAPITable(void);
ZEF_API extern const APIEntry gTable[];
}

ZEF_API void GetServerV1(ORVA::APIRequest* request, ORVA::APIResponse* response);
ZEF_API void SetServerV1(ORVA::APIRequest* request, ORVA::APIResponse* response);
