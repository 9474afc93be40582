// The server switch, driven through the loaded module. Each case scripts the
// platform's answers and expects the reply, the log line and the exact calls.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/orvasim.h"
#include "tests/support/module_fixture.h"
#include "tests/support/syslog_capture.h"

namespace {

using zeftest::J;

orvasim::Reply R(int result) {
    orvasim::Reply r;
    r.result = result;
    return r;
}

orvasim::Reply Text(int result, const std::string& text) {
    orvasim::Reply r = R(result);
    r.hasText = true;
    r.text = text;
    return r;
}

orvasim::Reply Flags(int result, uint32_t flags) {
    orvasim::Reply r = R(result);
    r.flags = flags;
    return r;
}

using Script = std::vector<std::pair<std::string, orvasim::Reply>>;
using Journal = std::vector<std::string>;

// The journal prints flags in decimal: 2053 here is 0x805 and the unlock's 2048 is 0x800. The 3 is
// the wait the module asks for, so a changed wait fails every case that takes the lock.
const std::string kLock = "OLIBCFileLock(2053, 3)";
// The 20 is the size of the buffer the module hands in. The ValueFillsBuffer case depends on it,
// since twenty bytes leave no room for a NUL; a new buffer size has to be changed in both places.
const std::string kKey = "OLIBCFileGetKeyValue(/etc/orvainfo.conf, use_rsyncd_conf, 20, 0)";
const std::string kUnlock = "OLIBCFileUnlock(2048)";
const std::string kPid = "OLIBCProcAliveByPidFile(/var/run/rsyncd.pid)";
const std::string kOn = "ORVAUISetZEF(1, 0, 0)";
const std::string kOff = "ORVAUISetZEF(0, 0, 0)";
const std::string kCap = "OLIBCSupportGet(support_usb_volume)";
// The journal adds ", dirty" when the record handed in is not zeroed. Matching this exact text
// therefore also checks that the module clears its settings record before the call; the same holds
// for the volume record in Parse.
const std::string kSettings = "ORVAServiceSettingGet(3)";
const std::string kUnregister = "ORVAServiceVolumeUnregister(zef, 0)";
std::string Parse(const std::string& path) {
    return "VolumePathParseEx(" + path + ")";
}
// The path is the one in the volume record that the parse step filled, not a separate argument of
// the request.
std::string Register(const std::string& path) {
    return "ORVAServiceVolumeRegister(zef, " + path + ", 0)";
}

// Scripts for the steps before the switch when switching on and allowed to.
Script OnAllowed(int switched) {
    return {{"OLIBCFileLock", R(0)},
            {"OLIBCFileGetKeyValue", Text(2, "no")},
            {"OLIBCProcAliveByPidFile", R(1)},
            {"ORVAUISetZEF", R(switched)}};
}
// Five entries against the four scripted replies, because the unlock is journaled although it is
// not scripted. The strings are copied when this constant is initialised, so it has to stay below
// the constants it lists: objects in one source file are initialised in order of definition.
const Journal kOnAllowed = {kLock, kKey, kUnlock, kPid, kOn};

// The first list is taken by value, so the copy grows and the caller's list stays as it was.
Script Plus(Script script, const Script& more) {
    script.insert(script.end(), more.begin(), more.end());
    return script;
}
// Taking a copy matters here, as the shared kOnAllowed is the usual first argument.
// Plus(kOnAllowed, {kCap}) gives six entries and leaves the constant at five for the next case.
Journal Plus(Journal journal, const Journal& more) {
    journal.insert(journal.end(), more.begin(), more.end());
    return journal;
}

// One row of the switch table. The name becomes part of the test's name, so it must be unique
// within its group and hold only letters, digits and underscores; two groups may share a name, as
// NoCapability does. Replies in the script are queued per function, so their order matters only
// between entries for the same function.
struct SetCase {
    const char* name;
    const char* params;
    Script script;
    int code;  // 0: success with null data
    // Empty means that no line at all may be logged, not that the line goes unchecked.
    std::string log;
    Journal journal;
};

// Names the case instead of dumping its bytes in test listings.
void PrintTo(const SetCase& c, std::ostream* os) {
    *os << c.name;
}

// The module fixture brings no parameters of its own, so the interface is added beside it to
// provide GetParam.
class SetServer : public zeftest::ModuleTest, public ::testing::WithParamInterface<SetCase> {};

// Queues the case's replies, sends one "set" request through the module, then checks the reply,
// the journal and the log. A queued reply that no call uses does not fail the case; the journal is
// what shows that a step was skipped. A call that has no queued reply is answered from the
// simulated appliance's files.
TEST_P(SetServer, FollowsTheSwitchTable) {
    const SetCase& c = GetParam();
    for (const auto& step : c.script) {
        orvasim::Script(step.first, step.second);
    }

    const std::vector<orvahost::Reply> replies = zeftest::Call("set", J(c.params));

    // Asserted rather than expected, because the checks below index the first reply.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].success, c.code == 0);
    EXPECT_EQ(replies[0].code, c.code);
    // Holds for failures as well: an error is told by its code alone, with no data beside it.
    EXPECT_TRUE(replies[0].data.isNull());
    // Compares order and arguments as well as the calls themselves, so an extra, missing or moved
    // platform call fails the case even when the reply is right.
    EXPECT_EQ(orvasim::Journal(), c.journal);
    const std::vector<zeftest::LogLine> log = zeftest::LogLines();
    if (c.log.empty()) {
        // The message is evaluated only if the check fails, which means the log has an entry;
        // front() is never called on an empty list.
        EXPECT_TRUE(log.empty()) << log.front().text;
    } else {
        ASSERT_EQ(log.size(), 1u);
        // Priority 3 is LOG_ERR in syslog.
        EXPECT_EQ(log[0].priority, 3);
        // The expected texts have N in place of the source line number, so editing the module does
        // not break them.
        EXPECT_EQ(zeftest::WithoutLineNumber(log[0].text), c.log);
        // With a position of 0, rfind tests for a prefix. The format has to begin with
        // placeholders for the function name and the line number.
        EXPECT_EQ(log[0].format.rfind("%s:%d ", 0), 0u) << log[0].format;
    }
}

const std::string kLongPath(204, 'v');  // fills the record's path field, no NUL

// Requests turned down before the platform is touched, hence the empty scripts and journals. A
// missing or null "enable" gives 114, and a value of another type gives 401. There is no
// conversion: the text "true" and the number 1 are refused like an object.
INSTANTIATE_TEST_SUITE_P(
    Parameter, SetServer,
    ::testing::Values(SetCase{"Missing", "{}", {}, 114, "", {}},
                      SetCase{"Null", R"({"enable":null})", {}, 114, "", {}},
                      SetCase{"StringTrue", R"({"enable":"true"})", {}, 401, "", {}},
                      SetCase{"NumberOne", R"({"enable":1})", {}, 401, "", {}},
                      SetCase{"Object", R"({"enable":{}})", {}, 401, "", {}}),
    [](const auto& param) { return param.param.name; });

// Switching off goes straight to the switch, without the lock, the key or the daemon check. A
// switch result below 0 becomes 600 and exactly 1 becomes 603, while 0 and 7 count as done. That
// outcome is held back while the capability is asked and, if present, the service is unregistered.
// A failed unregistration replaces it: a switch result of -1 followed by -1 from the
// unregistration answers 609 and logs a line, whereas 1 followed by a good unregistration still
// answers 603.
INSTANTIATE_TEST_SUITE_P(
    SwitchOff, SetServer,
    ::testing::Values(SetCase{"NoCapability",
                              R"({"enable":false})",
                              {{"ORVAUISetZEF", R(0)}, {"OLIBCSupportGet", R(0)}},
                              0,
                              "",
                              {kOff, kCap}},
                      SetCase{"PositiveSwitchIsDone",
                              R"({"enable":false})",
                              {{"ORVAUISetZEF", R(7)}, {"OLIBCSupportGet", R(0)}},
                              0,
                              "",
                              {kOff, kCap}},
                      SetCase{"SwitchFails",
                              R"({"enable":false})",
                              {{"ORVAUISetZEF", R(-1)}, {"OLIBCSupportGet", R(0)}},
                              600,
                              "",
                              {kOff, kCap}},
                      SetCase{"SwitchOutcomeOne",
                              R"({"enable":false})",
                              {{"ORVAUISetZEF", R(1)}, {"OLIBCSupportGet", R(0)}},
                              603,
                              "",
                              {kOff, kCap}},
                      SetCase{"Unregisters",
                              R"({"enable":false})",
                              {{"ORVAUISetZEF", R(0)},
                               {"OLIBCSupportGet", R(1)},
                               {"ORVAServiceVolumeUnregister", R(0)}},
                              0,
                              "",
                              {kOff, kCap, kUnregister}},
                      SetCase{"UnregisterFailsBeforeSwitchError",
                              R"({"enable":false})",
                              {{"ORVAUISetZEF", R(-1)},
                               {"OLIBCSupportGet", R(1)},
                               {"ORVAServiceVolumeUnregister", R(-1)}},
                              609,
                              "set:N Fail to unregister service map of [zef]",
                              {kOff, kCap, kUnregister}},
                      SetCase{"SwitchErrorAfterUnregister",
                              R"({"enable":false})",
                              {{"ORVAUISetZEF", R(1)},
                               {"OLIBCSupportGet", R(1)},
                               {"ORVAServiceVolumeUnregister", R(0)}},
                              603,
                              "",
                              {kOff, kCap, kUnregister}}),
    [](const auto& param) { return param.param.name; });

// A value of "yes" in any mix of capitals turns a request to switch on into a switch off, so the
// journal ends with kOff. The lock is released before that call, and neither the daemon nor the
// capability is asked about. The reply is 604 if the switch succeeds, but a switch error comes
// first: -2 gives 600 and 1 gives 603.
INSTANTIATE_TEST_SUITE_P(
    OwnRsyncdConf, SetServer,
    ::testing::Values(SetCase{"Yes",
                              R"({"enable":true})",
                              {{"OLIBCFileLock", R(0)},
                               {"OLIBCFileGetKeyValue", Text(3, "yes")},
                               {"ORVAUISetZEF", R(0)}},
                              604,
                              "",
                              {kLock, kKey, kUnlock, kOff}},
                      SetCase{"Capitals",
                              R"({"enable":true})",
                              {{"OLIBCFileLock", R(0)},
                               {"OLIBCFileGetKeyValue", Text(3, "YES")},
                               {"ORVAUISetZEF", R(0)}},
                              604,
                              "",
                              {kLock, kKey, kUnlock, kOff}},
                      SetCase{"CapitalFirst",
                              R"({"enable":true})",
                              {{"OLIBCFileLock", R(0)},
                               {"OLIBCFileGetKeyValue", Text(3, "Yes")},
                               {"ORVAUISetZEF", R(0)}},
                              604,
                              "",
                              {kLock, kKey, kUnlock, kOff}},
                      SetCase{"SwitchOffFails",
                              R"({"enable":true})",
                              {{"OLIBCFileLock", R(0)},
                               {"OLIBCFileGetKeyValue", Text(3, "yes")},
                               {"ORVAUISetZEF", R(-2)}},
                              600,
                              "",
                              {kLock, kKey, kUnlock, kOff}},
                      SetCase{"SwitchOffOutcomeOne",
                              R"({"enable":true})",
                              {{"OLIBCFileLock", R(0)},
                               {"OLIBCFileGetKeyValue", Text(3, "yes")},
                               {"ORVAUISetZEF", R(1)}},
                              603,
                              "",
                              {kLock, kKey, kUnlock, kOff}},
                      // Only -1 means that no value was read: any other result,
                      // 0 or negative, has the buffer compared.
                      SetCase{"ReaderAnswersZero",
                              R"({"enable":true})",
                              {{"OLIBCFileLock", R(0)},
                               {"OLIBCFileGetKeyValue", Text(0, "yes")},
                               {"ORVAUISetZEF", R(0)}},
                              604,
                              "",
                              {kLock, kKey, kUnlock, kOff}},
                      SetCase{"ReaderAnswersOtherNegative",
                              R"({"enable":true})",
                              {{"OLIBCFileLock", R(0)},
                               {"OLIBCFileGetKeyValue", Text(-2, "yes")},
                               {"ORVAUISetZEF", R(0)}},
                              604,
                              "",
                              {kLock, kKey, kUnlock, kOff}},
                      // The daemon check comes after: a stopped daemon still gives 604.
                      SetCase{"BeforeDaemonCheck",
                              R"({"enable":true})",
                              {{"OLIBCFileLock", R(0)},
                               {"OLIBCFileGetKeyValue", Text(3, "yes")},
                               {"OLIBCProcAliveByPidFile", R(0)},
                               {"ORVAUISetZEF", R(0)}},
                              604,
                              "",
                              {kLock, kKey, kUnlock, kOff}}),
    [](const auto& param) { return param.param.name; });

// Values and lock results that let switching on proceed. The whole value has to match, so "yes "
// with its blank and "true" do not count. Only a lock result of 0 means the lock is held: after -1
// or 1 the module neither reads the key nor unlocks, and goes on to the daemon check. Those two
// cases queue a "yes" all the same, so a module that read the key without the lock would answer
// 604 instead of 0.
INSTANTIATE_TEST_SUITE_P(
    NotOwnRsyncdConf, SetServer,
    ::testing::Values(SetCase{"YesWithBlank",
                              R"({"enable":true})",
                              {{"OLIBCFileLock", R(0)},
                               {"OLIBCFileGetKeyValue", Text(4, "yes ")},
                               {"OLIBCProcAliveByPidFile", R(1)},
                               {"ORVAUISetZEF", R(0)},
                               {"OLIBCSupportGet", R(0)}},
                              0,
                              "",
                              {kLock, kKey, kUnlock, kPid, kOn, kCap}},
                      SetCase{"True",
                              R"({"enable":true})",
                              {{"OLIBCFileLock", R(0)},
                               {"OLIBCFileGetKeyValue", Text(4, "true")},
                               {"OLIBCProcAliveByPidFile", R(1)},
                               {"ORVAUISetZEF", R(0)},
                               {"OLIBCSupportGet", R(0)}},
                              0,
                              "",
                              {kLock, kKey, kUnlock, kPid, kOn, kCap}},
                      SetCase{"KeyMissing",
                              R"({"enable":true})",
                              {{"OLIBCFileLock", R(0)},
                               {"OLIBCFileGetKeyValue", Text(-1, "yes")},
                               {"OLIBCProcAliveByPidFile", R(1)},
                               {"ORVAUISetZEF", R(0)},
                               {"OLIBCSupportGet", R(0)}},
                              0,
                              "",
                              {kLock, kKey, kUnlock, kPid, kOn, kCap}},
                      // A reader that fills every byte it was given leaves no NUL of its own.
                      SetCase{"ValueFillsBuffer",
                              R"({"enable":true})",
                              {{"OLIBCFileLock", R(0)},
                               {"OLIBCFileGetKeyValue", Text(20, std::string(20, 'y'))},
                               {"OLIBCProcAliveByPidFile", R(1)},
                               {"ORVAUISetZEF", R(0)},
                               {"OLIBCSupportGet", R(0)}},
                              0,
                              "",
                              {kLock, kKey, kUnlock, kPid, kOn, kCap}},
                      SetCase{"LockNotTaken",
                              R"({"enable":true})",
                              {{"OLIBCFileLock", R(-1)},
                               {"OLIBCFileGetKeyValue", Text(3, "yes")},
                               {"OLIBCProcAliveByPidFile", R(1)},
                               {"ORVAUISetZEF", R(0)},
                               {"OLIBCSupportGet", R(0)}},
                              0,
                              "",
                              {kLock, kPid, kOn, kCap}},
                      SetCase{"LockPositiveIsNotHeld",
                              R"({"enable":true})",
                              {{"OLIBCFileLock", R(1)},
                               {"OLIBCFileGetKeyValue", Text(3, "yes")},
                               {"OLIBCProcAliveByPidFile", R(1)},
                               {"ORVAUISetZEF", R(0)},
                               {"OLIBCSupportGet", R(0)}},
                              0,
                              "",
                              {kLock, kPid, kOn, kCap}}),
    [](const auto& param) { return param.param.name; });

// A stopped daemon gives 602 before the switch is touched. After that the switch outcome is held
// while the volume is registered, and a failing step replaces it: 605 settings, 606 no volume, 607
// parse, 608 register. So a switch result of -1 with no volume answers 606, but 600 once
// registration succeeds. Registration depends on flag bit 4 alone: 4 and 0xFFFFFFFF have it, while
// 0xFFFFFFFB has every other bit, skips the call and still succeeds. Positive results from parse
// and register, such as 3 and 2, count as success.
INSTANTIATE_TEST_SUITE_P(
    SwitchOn, SetServer,
    ::testing::Values(
        SetCase{"DaemonStopped",
                R"({"enable":true})",
                {{"OLIBCFileLock", R(0)},
                 {"OLIBCFileGetKeyValue", Text(2, "no")},
                 {"OLIBCProcAliveByPidFile", R(0)}},
                602,
                "",
                {kLock, kKey, kUnlock, kPid}},
        SetCase{"NoCapability", R"({"enable":true})",
                Plus(OnAllowed(0), {{"OLIBCSupportGet", R(0)}}), 0, "", Plus(kOnAllowed, {kCap})},
        SetCase{"SwitchFails", R"({"enable":true})",
                Plus(OnAllowed(-1), {{"OLIBCSupportGet", R(0)}}), 600, "",
                Plus(kOnAllowed, {kCap})},
        SetCase{"SwitchOutcomeOne", R"({"enable":true})",
                Plus(OnAllowed(1), {{"OLIBCSupportGet", R(0)}}), 603, "", Plus(kOnAllowed, {kCap})},
        SetCase{"Registers", R"({"enable":true})",
                Plus(OnAllowed(0), {{"OLIBCSupportGet", R(1)},
                                    {"ORVAServiceSettingGet", Text(1, "/volume1")},
                                    {"VolumePathParseEx", Flags(0, 4)},
                                    {"ORVAServiceVolumeRegister", R(0)}}),
                0, "",
                Plus(kOnAllowed, {kCap, kSettings, Parse("/volume1"), Register("/volume1")})},
        SetCase{"RegistersWithOtherFlags", R"({"enable":true})",
                Plus(OnAllowed(0), {{"OLIBCSupportGet", R(1)},
                                    {"ORVAServiceSettingGet", Text(1, "/volume2")},
                                    {"VolumePathParseEx", Flags(3, 0xFFFFFFFFu)},
                                    {"ORVAServiceVolumeRegister", R(2)}}),
                0, "",
                Plus(kOnAllowed, {kCap, kSettings, Parse("/volume2"), Register("/volume2")})},
        SetCase{"VolumeTakesNoServices", R"({"enable":true})",
                Plus(OnAllowed(0), {{"OLIBCSupportGet", R(1)},
                                    {"ORVAServiceSettingGet", Text(1, "/volume1")},
                                    {"VolumePathParseEx", Flags(0, 0xFFFFFFFBu)}}),
                0, "", Plus(kOnAllowed, {kCap, kSettings, Parse("/volume1")})},
        SetCase{"SettingsFail", R"({"enable":true})",
                Plus(OnAllowed(0), {{"OLIBCSupportGet", R(1)}, {"ORVAServiceSettingGet", R(-1)}}),
                605, "set:N Fail to get service settings.", Plus(kOnAllowed, {kCap, kSettings})},
        SetCase{"NoBackupVolume", R"({"enable":true})",
                Plus(OnAllowed(-1), {{"OLIBCSupportGet", R(1)}, {"ORVAServiceSettingGet", R(0)}}),
                606, "set:N Volume of net backup not found", Plus(kOnAllowed, {kCap, kSettings})},
        SetCase{"ParseFails", R"({"enable":true})",
                Plus(OnAllowed(0), {{"OLIBCSupportGet", R(1)},
                                    {"ORVAServiceSettingGet", Text(1, "/volume9")},
                                    {"VolumePathParseEx", R(-1)}}),
                607, "set:N Fail to parse volume path from [/volume9]",
                Plus(kOnAllowed, {kCap, kSettings, Parse("/volume9")})},
        // The platform's path is read only within its record.
        SetCase{"UnterminatedPathIsCut", R"({"enable":true})",
                Plus(OnAllowed(0), {{"OLIBCSupportGet", R(1)},
                                    {"ORVAServiceSettingGet", Text(1, kLongPath)},
                                    {"VolumePathParseEx", R(-1)}}),
                607, "set:N Fail to parse volume path from [" + kLongPath + "]",
                Plus(kOnAllowed, {kCap, kSettings, Parse(kLongPath)})},
        // The platform's text is an argument of the log line, not its format.
        SetCase{"PathWithPercent", R"({"enable":true})",
                Plus(OnAllowed(0), {{"OLIBCSupportGet", R(1)},
                                    {"ORVAServiceSettingGet", Text(1, "/v%s%n")},
                                    {"VolumePathParseEx", R(-1)}}),
                607, "set:N Fail to parse volume path from [/v%s%n]",
                Plus(kOnAllowed, {kCap, kSettings, Parse("/v%s%n")})},
        SetCase{"RegisterFailsBeforeSwitchOutcome", R"({"enable":true})",
                Plus(OnAllowed(1), {{"OLIBCSupportGet", R(1)},
                                    {"ORVAServiceSettingGet", Text(1, "/volume1")},
                                    {"VolumePathParseEx", Flags(0, 4)},
                                    {"ORVAServiceVolumeRegister", R(-1)}}),
                608, "set:N Fail to register service map of [zef]",
                Plus(kOnAllowed, {kCap, kSettings, Parse("/volume1"), Register("/volume1")})},
        SetCase{"SwitchErrorAfterRegister", R"({"enable":true})",
                Plus(OnAllowed(-1), {{"OLIBCSupportGet", R(1)},
                                     {"ORVAServiceSettingGet", Text(1, "/volume1")},
                                     {"VolumePathParseEx", Flags(0, 4)},
                                     {"ORVAServiceVolumeRegister", R(0)}}),
                600, "",
                Plus(kOnAllowed, {kCap, kSettings, Parse("/volume1"), Register("/volume1")})}),
    [](const auto& param) { return param.param.name; });

}  // namespace
