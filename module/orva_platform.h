#pragma once

// The platform's core utility library and its service and volume library, as
// the module calls them. Every function returns int; the meaning of each
// result is the caller's contract with the platform.

#include <cstddef>
#include <cstdint>

#include "module/export.h"

extern "C" {

// A service's settings record, filled by ORVAServiceSettingGet.
struct ORVAServiceSetting {
    unsigned char reserved[216];
    char volumePath[204];  // the service's volume path, NUL-terminated by the platform
};

// A volume record, filled by VolumePathParseEx and taken whole by
// ORVAServiceVolumeRegister.
struct ORVAVolumeInfo {
    char path[128];  // the volume's path, NUL-terminated by the platform
    uint32_t flags;  // volume flags word, in the platform's byte order
};

ZEF_EXTERN int OLIBCFileLock(int flags, int timeout);
ZEF_EXTERN int OLIBCFileGetKeyValue(const char* file, const char* key, char* value, int size,
                                    int flags);
ZEF_EXTERN int OLIBCFileUnlock(int flags);
ZEF_EXTERN int OLIBCProcAliveByPidFile(const char* pidFile);
ZEF_EXTERN int OLIBCSupportGet(const char* capability);

ZEF_EXTERN int ORVAServiceSettingGet(int service, ORVAServiceSetting* setting);
ZEF_EXTERN int VolumePathParseEx(const char* path, ORVAVolumeInfo* volume);
ZEF_EXTERN int ORVAServiceVolumeRegister(const char* service, const ORVAVolumeInfo* volume,
                                         int flags);
ZEF_EXTERN int ORVAServiceVolumeUnregister(const char* service, int flags);
ZEF_EXTERN int ORVAUISetZEF(int enable, int arg2, int arg3);

}  // extern "C"

static_assert(sizeof(ORVAServiceSetting) == 420, "service settings record is 420 bytes");
static_assert(offsetof(ORVAServiceSetting, volumePath) == 216, "volume path at byte 216");
static_assert(sizeof(ORVAVolumeInfo) == 132, "volume record is 132 bytes");
static_assert(offsetof(ORVAVolumeInfo, flags) == 128, "volume flags at byte 128");
