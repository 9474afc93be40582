#pragma once

// The sync engine's client library, as the module calls it.

#include <cstddef>
#include <cstdint>

#include "module/export.h"

extern "C" {

// Filled by zef_svr_get_status and released by zef_svr_put_status; callers
// zero it before every fill.
struct zef_svr_status {
    int32_t enabled;      // nonzero: the sync server is enabled
    int32_t state;        // 1 while syncing, 0 while idle
    const char* support;  // null or engine-owned text, valid until released
#if UINTPTR_MAX == 0xffffffffu
    uint32_t reserved;
#endif
};

// A negative result is a failure; otherwise the record holds the fields above.
ZEF_EXTERN int zef_svr_get_status(zef_svr_status* status);
// Releases what the fill left in the record; accepts an all-zero record.
ZEF_EXTERN int zef_svr_put_status(zef_svr_status* status);

}  // extern "C"

static_assert(sizeof(zef_svr_status) == 16, "zef_svr_status is 16 bytes");
static_assert(offsetof(zef_svr_status, enabled) == 0, "enabled at byte 0");
static_assert(offsetof(zef_svr_status, state) == 4, "state at byte 4");
static_assert(offsetof(zef_svr_status, support) == 8, "support at byte 8");
