#pragma once

/// \file
/// Control interface of the simulated appliance. The stand-in engine and
/// platform libraries keep the appliance's state in plain files under one
/// root folder; tests can also script any call's result and read a journal of
/// the calls made. Thread-safe.

#include <cstdint>
#include <string>
#include <vector>

/// The simulated appliance's control interface.
namespace orvasim {

// ---- the root folder -------------------------------------------------------
/// The root folder in use. Resolution order: SetRoot(), then
/// $ORVA_SIM_ROOT, then DefaultRoot().
std::string Root();
/// Makes `dir` (trailing slashes dropped) the root for every later call of
/// this process; an empty `dir` goes back to $ORVA_SIM_ROOT or the default.
/// The way to it is walked from '/' as CheckRoot says, each missing folder
/// made (0700) in the folder checked before it and checked in turn, and the
/// root is checked on the descriptor the walk ends with. Every later call
/// reaches its files from that descriptor, so a folder put in its place
/// afterwards is never used. A root that is refused makes every call fail;
/// CheckedRoot tells why.
void SetRoot(const std::string& dir);
/// ${XDG_STATE_HOME:-$HOME/.local/state}/orva-sim, or /tmp/orva-sim-UID without a home.
std::string DefaultRoot();
/// An appliance path such as "/etc/orvainfo.conf" joined under the root's
/// path, for people and tests; the stand-ins never open it by this path.
std::string Resolve(const std::string& appliancePath);
/// Creates the folder and every state file that is missing, with the default
/// appliance's values; existing files are kept. False with a message on error,
/// also when the folder is not the user's own (CheckRoot) or a link stands
/// where a folder or file of the appliance would be.
bool InitRoot(const std::string& dir, std::string* error);
/// Whether `dir` may hold this user's appliance: a real folder (not a link),
/// owned by the user and writable by nobody else, as are the appliance's
/// folders inside it, in folders that only the user or root can change (or
/// sticky ones, such as /tmp). The way is walked one folder at a time from
/// '/', never resolved first: each folder is checked before the next name
/// is opened in it, and a link on the way is followed only when it is the
/// user's or root's (its target walked the same way). A missing folder
/// passes: it holds nothing yet.
/// False with the problem, naming the folder and the fix.
bool CheckRoot(const std::string& dir, std::string* problem);
/// The root in use, in *root, made, opened and checked as SetRoot does; when
/// none was set, the one the environment names is set for good. False with
/// the problem, naming the folder and the fix, when it is refused. Programs
/// call this before anything reads the root.
bool CheckedRoot(std::string* root, std::string* problem);
/// True when `dir` holds a simulated appliance: at least one of the state
/// files InitRoot creates. False for a missing or empty folder, or any
/// other folder (such as /etc).
bool IsAppliance(const std::string& dir);

// ---- scripted results ------------------------------------------------------
/// What a scripted call returns and, where the call fills a record or buffer,
/// what it writes there. Only the fields that the function uses are read:
///   zef_svr_get_status     result; when >= 0: enabled, state, and support
///                          (hasText false: null pointer)
///   OLIBCFileGetKeyValue   result; when != -1 and hasText: text copied raw,
///                          at most `size` bytes, NUL added only if it fits
///   ORVAServiceSettingGet  result; when > 0 and hasText: text copied raw into
///                          the volume path field, no NUL added if it fills it
///   VolumePathParseEx      result; when >= 0: flags, and the path it was
///                          called with copied into the record (text, when
///                          given, replaces that path)
///   every other function   result only; no state is read or changed
struct Reply {
    int result = 0;        ///< the function's return value
    int32_t enabled = 0;   ///< zef_svr_get_status: the engine's enabled flag
    int32_t state = 0;     ///< zef_svr_get_status: the engine's activity
    uint32_t flags = 0;    ///< VolumePathParseEx: the volume's flags
    bool hasText = false;  ///< whether `text` is given (false: a null pointer)
    std::string text;      ///< the text the function writes, as described above
};

/// Functions are named by their C name, e.g. "ORVAUISetZEF".
/// The next call of the function returns r (calls queue up in order).
void Script(const std::string& function, const Reply& r);
/// Every call of the function returns r, after the queued ones are used up.
void ScriptAlways(const std::string& function, const Reply& r);
/// Drops every script and clears the journal: the real file behaviour returns.
void Reset();

// ---- journal ----------------------------------------------------------------
/// One line per call, in call order, e.g.
///   zef_svr_get_status(r1)        r<N> names a status record by first sight;
///   zef_svr_put_status(r1)        ", dirty" follows when a record handed to a
///   OLIBCFileLock(2053, 3)        fill was not all zero
///   OLIBCFileGetKeyValue(/etc/orvainfo.conf, use_rsyncd_conf, 20, 0)
///   OLIBCFileUnlock(2048)
///   OLIBCProcAliveByPidFile(/var/run/rsyncd.pid)
///   OLIBCSupportGet(support_usb_volume)
///   ORVAServiceSettingGet(3)
///   VolumePathParseEx(/volume1)
///   ORVAServiceVolumeRegister(zef, /volume1, 0)
///   ORVAServiceVolumeUnregister(zef, 0)
///   ORVAUISetZEF(1, 0, 0)
std::vector<std::string> Journal();
/// Drops every journal line; scripts stay.
void ClearJournal();
/// On by default. It keeps at most the newest 100000 lines or so, so that a
/// host serving for long does not grow it without end.
void SetJournaling(bool on);

// ---- invariants tests check ----------------------------------------------------
/// Status records filled by zef_svr_get_status and not yet released.
int LiveStatusRecords();
/// Settings-file locks taken with OLIBCFileLock and not yet released, in this process.
int HeldSettingsLocks();

}  // namespace orvasim
