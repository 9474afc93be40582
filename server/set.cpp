#include <strings.h>
#include <syslog.h>

#include <cstdint>
#include <cstring>

#include "module/handlers.h"
#include "module/orva_platform.h"
#include "server/frame.h"
#include "util/error.h"
#include "util/param.h"

namespace {

constexpr char kSource[] = "set";
constexpr char kEnableParam[] = "enable";

constexpr char kSettingsFile[] = "/etc/orvainfo.conf";
constexpr char kRsyncdConfKey[] = "use_rsyncd_conf";
constexpr char kRsyncdConfOn[] = "yes";
constexpr int kSettingsLockFlags = 0x805;
constexpr int kSettingsLockWait = 3;
constexpr int kSettingsUnlockFlags = 0x800;
constexpr int kKeyValueSize = 20;

constexpr char kRsyncdPidFile[] = "/var/run/rsyncd.pid";
constexpr char kUsbVolumeCapability[] = "support_usb_volume";
constexpr char kServiceName[] = "zef";
constexpr int kNetBackupService = 3;
constexpr uint32_t kVolumeHostsServices = 0x4;

constexpr int kSwitchOutcomeOne = 1;

constexpr int kErrorSwitch = 600;
constexpr int kErrorDaemonStopped = 602;
constexpr int kErrorSwitchOutcomeOne = 603;
constexpr int kErrorOwnRsyncdConf = 604;
constexpr int kErrorServiceSettings = 605;
constexpr int kErrorNoBackupVolume = 606;
constexpr int kErrorVolumeParse = 607;
constexpr int kErrorRegister = 608;
constexpr int kErrorUnregister = 609;

// The platform's settings-file lock for the one key read it guards; released
// whatever the read found.
class SettingsLock {
public:
    SettingsLock() : held_(OLIBCFileLock(kSettingsLockFlags, kSettingsLockWait) == 0) {}
    ~SettingsLock() {
        if (held_) {
            OLIBCFileUnlock(kSettingsUnlockFlags);
        }
    }
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

    bool Held() const { return held_; }

private:
    bool held_;
};

// True when the rsync daemon is driven by its own configuration file. A lock
// or read that fails answers false.
bool IsUseRsyncdConf() {
    SettingsLock lock;
    if (!lock.Held()) {
        return false;
    }
    // One byte more than the reader is told of, so the value is terminated
    // even if the reader fills all it was given.
    char value[kKeyValueSize + 1] = {};
    if (OLIBCFileGetKeyValue(kSettingsFile, kRsyncdConfKey, value, kKeyValueSize, 0) == -1) {
        return false;
    }
    return strcasecmp(value, kRsyncdConfOn) == 0;
}

// The code that a switch result turns into; 0 for a completed switch.
int SwitchError(int switched, int completedCode) {
    if (switched < 0) {
        return kErrorSwitch;
    }
    if (switched == kSwitchOutcomeOne) {
        return kErrorSwitchOutcomeOne;
    }
    return completedCode;
}

int UnregisterService() {
    if (ORVAServiceVolumeUnregister(kServiceName, 0) < 0) {
        syslog(LOG_ERR, "%s:%d Fail to unregister service map of [%s]", kSource, __LINE__,
               kServiceName);
        return kErrorUnregister;
    }
    return 0;
}

// Registers the sync service on the network backup service's volume when
// that volume takes services. Returns 0 or the error code, logged.
int RegisterOnBackupVolume() {
    ORVAServiceSetting setting;
    std::memset(&setting, 0, sizeof(setting));
    const int found = ORVAServiceSettingGet(kNetBackupService, &setting);
    if (found < 0) {
        syslog(LOG_ERR, "%s:%d Fail to get service settings.", kSource, __LINE__);
        return kErrorServiceSettings;
    }
    if (found == 0) {
        syslog(LOG_ERR, "%s:%d Volume of net backup not found", kSource, __LINE__);
        return kErrorNoBackupVolume;
    }

    // The platform terminates the path, but a record that fills the field to
    // its end must not make us read past the record: cut it there.
    char path[sizeof(setting.volumePath) + 1] = {};
    std::memcpy(path, setting.volumePath, sizeof(setting.volumePath));

    ORVAVolumeInfo volume;
    std::memset(&volume, 0, sizeof(volume));
    if (VolumePathParseEx(path, &volume) < 0) {
        syslog(LOG_ERR, "%s:%d Fail to parse volume path from [%s]", kSource, __LINE__, path);
        return kErrorVolumeParse;
    }
    if ((volume.flags & kVolumeHostsServices) == 0) {
        return 0;
    }
    if (ORVAServiceVolumeRegister(kServiceName, &volume, 0) < 0) {
        syslog(LOG_ERR, "%s:%d Fail to register service map of [%s]", kSource, __LINE__,
               kServiceName);
        return kErrorRegister;
    }
    return 0;
}

}  // namespace

void SetServerV1(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    bool enable = false;

    if (zef_frame::RefuseMissingArguments(request, response)) {
        return;
    }
    const int readStatus =
        ORVA_ZEF::GetParam(enable, request->GetParam(kEnableParam, Json::Value(Json::nullValue)));
    if (ORVA_ZEF::IsFail(*response, readStatus)) {
        return;
    }

    if (enable && IsUseRsyncdConf()) {
        // Switched off whatever it was: the daemon's own configuration wins.
        zef_frame::ReplyError(*response, SwitchError(ORVAUISetZEF(0, 0, 0), kErrorOwnRsyncdConf));
        return;
    }
    if (enable && OLIBCProcAliveByPidFile(kRsyncdPidFile) == 0) {
        zef_frame::ReplyError(*response, kErrorDaemonStopped);
        return;
    }

    const int switched = ORVAUISetZEF(enable ? 1 : 0, 0, 0);

    if (OLIBCSupportGet(kUsbVolumeCapability) != 0) {
        const int mapError = enable ? RegisterOnBackupVolume() : UnregisterService();
        if (mapError != 0) {
            zef_frame::ReplyError(*response, mapError);
            return;
        }
    }

    const int switchError = SwitchError(switched, 0);
    if (switchError != 0) {
        zef_frame::ReplyError(*response, switchError);
        return;
    }
    response->SetSuccess(Json::Value(Json::nullValue));
}
