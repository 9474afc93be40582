// The simulated appliance: the stand-ins' file behaviour, their scripts and
// journal, and the locking that keeps the state whole across threads and
// processes.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "module/orva_platform.h"
#include "module/zef_engine.h"
#include "platform/orvasim.h"
#include "tests/support/module_fixture.h"
#include "zefserver_version.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;

constexpr int kLockFlags = 0x805;
constexpr int kUnlockFlags = 0x800;
constexpr const char kSettingsFile[] = "/etc/orvainfo.conf";
constexpr const char kRsyncKey[] = "use_rsyncd_conf";
constexpr const char kEngineFile[] = "/var/lib/zef/server.conf";
constexpr const char kServiceMap[] = "/etc/servicemap.list";
constexpr const char kVolumes[] = "/etc/volumes.list";
constexpr const char kNetBackup[] = "/etc/services/3.conf";
constexpr const char kPidFile[] = "/var/run/rsyncd.pid";
constexpr const char kSupportFile[] = "/etc/support.conf";
constexpr const char kMultiSupport[] = "ZEFMULTI-SRC-SUPPORT";

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void Spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Service map entries ("service path"), comments and blank lines left out.
std::vector<std::string> MapEntries(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            out.push_back(line);
        }
    }
    return out;
}

// The shared fixture's fresh default appliance, scripts and journal cleared,
// with the journal on: most checks here read it.
class SimTest : public zeftest::ModuleTest {
protected:
    void SetUp() override {
        zeftest::ModuleTest::SetUp();
        orvasim::SetJournaling(true);
    }

    const std::string& Root() const { return root_->Path(); }
    std::string Read(const std::string& appliancePath) const { return root_->Read(appliancePath); }
    void Write(const std::string& appliancePath, const std::string& text) const {
        root_->Write(appliancePath, text);
    }
    void Remove(const std::string& appliancePath) const {
        std::filesystem::remove_all(orvasim::Resolve(appliancePath));
    }
};

// ---- the root -------------------------------------------------------------------------

// Restores an environment variable when the test is done with it.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        const char* v = std::getenv(name);
        if (v != nullptr) {
            old_ = v;
        }
    }
    ~EnvGuard() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    void Set(const char* value) {
        if (value == nullptr) {
            unsetenv(name_);
        } else {
            setenv(name_, value, 1);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(SimRoot, ResolutionOrderAndDefault) {
    EnvGuard rootVar("ORVA_SIM_ROOT");
    EnvGuard xdg("XDG_STATE_HOME");
    EnvGuard home("HOME");
    orvasim::SetRoot("");

    struct Case {
        const char* xdg;
        const char* home;
        std::string expected;
    };
    const Case cases[] = {
        {"/x/state", "/home/u", "/x/state/orva-sim"},
        {"/x/state/", "/home/u", "/x/state/orva-sim"},
        {"", "/home/u", "/home/u/.local/state/orva-sim"},
        {nullptr, "/home/u", "/home/u/.local/state/orva-sim"},
        {nullptr, nullptr, "/tmp/orva-sim-" + std::to_string(getuid())},
        {nullptr, "", "/tmp/orva-sim-" + std::to_string(getuid())},
    };
    rootVar.Set(nullptr);
    for (const Case& c : cases) {
        xdg.Set(c.xdg);
        home.Set(c.home);
        EXPECT_EQ(orvasim::DefaultRoot(), c.expected) << (c.xdg ? c.xdg : "(unset)");
        EXPECT_EQ(orvasim::Root(), c.expected);
    }

    rootVar.Set("/from/env/");
    EXPECT_EQ(orvasim::Root(), "/from/env");
    orvasim::SetRoot("/from/call");
    EXPECT_EQ(orvasim::Root(), "/from/call");
    EXPECT_EQ(orvasim::Resolve("/etc/orvainfo.conf"), "/from/call/etc/orvainfo.conf");
    EXPECT_EQ(orvasim::Resolve("//var//run/./rsyncd.pid"), "/from/call/var/run/rsyncd.pid");
    // Nothing may resolve outside the root.
    EXPECT_EQ(orvasim::Resolve("/etc/../../secret"), "");
    orvasim::SetRoot("");
    EXPECT_EQ(orvasim::Root(), "/from/env");
}

TEST(SimRoot, InitCreatesDefaultsAndKeepsExistingFiles) {
    const zeftest::TempRoot dir;
    const std::string root = dir.Path() + "/nested/appliance";
    std::filesystem::create_directories(root + "/etc");
    const std::string mine = "use_rsyncd_conf=\"yes\"\n";
    const std::string myMap = "zef /volume2\n";
    Spit(root + kSettingsFile, mine);
    Spit(root + kServiceMap, myMap);

    std::string error;
    ASSERT_TRUE(orvasim::InitRoot(root, &error)) << error;
    EXPECT_EQ(Slurp(root + kSettingsFile), mine);
    EXPECT_EQ(Slurp(root + kServiceMap), myMap);
    for (const char* path : {kEngineFile, kVolumes, kNetBackup, kPidFile, kSupportFile}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(root + path)) << path;
    }
    EXPECT_THAT(MapEntries(Slurp(root + kVolumes)), ElementsAre("/volume1 4", "/volume2 0"));

    // A second init changes nothing, including a state the stand-ins wrote.
    orvasim::SetRoot(root);
    ASSERT_EQ(ORVAUISetZEF(1, 0, 0), 0);
    const std::string engine = Slurp(root + kEngineFile);
    ASSERT_TRUE(orvasim::InitRoot(root, &error)) << error;
    EXPECT_EQ(Slurp(root + kEngineFile), engine);
    orvasim::SetRoot("");
    orvasim::Reset();

    // A root that cannot be a folder is an error with a message.
    EXPECT_FALSE(orvasim::InitRoot(root + kSettingsFile + "/sub", &error));
    EXPECT_THAT(error, ::testing::HasSubstr("orvainfo.conf"));
    EXPECT_FALSE(orvasim::InitRoot("", &error));
}

// ---- the key reader -------------------------------------------------------------------

TEST_F(SimTest, KeyReaderValues) {
    struct Case {
        const char* label;
        std::string file;
        int size;
        int result;
        std::string value;
    };
    const Case cases[] = {
        {"quoted", "use_rsyncd_conf=\"yes\"\n", 20, 3, "yes"},
        {"single quotes", "use_rsyncd_conf='Yes'\n", 20, 3, "Yes"},
        {"unquoted", "use_rsyncd_conf=no\n", 20, 2, "no"},
        {"unquoted keeps a trailing blank", "use_rsyncd_conf=yes \n", 20, 4, "yes "},
        {"quoted keeps inner blanks", "use_rsyncd_conf=\" yes \"\n", 20, 5, " yes "},
        {"blanks around key and =", "  use_rsyncd_conf = \"YES\"\n", 20, 3, "YES"},
        {"empty quoted", "use_rsyncd_conf=\"\"\n", 20, 0, ""},
        {"no final newline", "a=1\nuse_rsyncd_conf=\"yes\"", 20, 3, "yes"},
        {"CRLF line ends", "use_rsyncd_conf=\"yes\"\r\n", 20, 3, "yes"},
        {"comment skipped", "# use_rsyncd_conf=\"yes\"\nuse_rsyncd_conf=\"no\"\n", 20, 2, "no"},
        {"first of two wins", "use_rsyncd_conf=\"1\"\nuse_rsyncd_conf=\"2\"\n", 20, 1, "1"},
        {"unbalanced quote raw", "use_rsyncd_conf=\"yes\n", 20, 4, "\"yes"},
        {"cut to the buffer", "use_rsyncd_conf=\"abcdefghijklmnopqrstuvwxyz\"\n", 20, 19,
         "abcdefghijklmnopqrs"},
        {"size one: only the NUL", "use_rsyncd_conf=\"yes\"\n", 1, 0, ""},
        {"missing key", "other=\"yes\"\n", 20, -1, ""},
        {"longer key is another key", "use_rsyncd_conf_x=\"yes\"\n", 20, -1, ""},
        {"commented out only", "#use_rsyncd_conf=\"yes\"\n", 20, -1, ""},
        {"empty file", "", 20, -1, ""},
        {"size zero", "use_rsyncd_conf=\"yes\"\n", 0, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Write(kSettingsFile, c.file);
        char buffer[32];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(OLIBCFileGetKeyValue(kSettingsFile, kRsyncKey, buffer, c.size, 0), c.result);
        if (c.result >= 0) {
            EXPECT_EQ(std::string(buffer), c.value);
            EXPECT_EQ(buffer[c.result], '\0');
            // Nothing is written past the declared size.
            for (std::size_t i = static_cast<std::size_t>(c.size); i < sizeof buffer; ++i) {
                ASSERT_EQ(buffer[i], 'X') << "byte " << i;
            }
        } else {
            EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'X'));
        }
    }
}

TEST_F(SimTest, KeyReaderRefusesPathsOutsideTheRoot) {
    // A settings file beside the root, with the key: only escaping reaches it.
    const std::string outside = std::filesystem::path(Root()).parent_path() / "sim_outside.conf";
    Spit(outside, "use_rsyncd_conf=\"yes\"\n");
    const std::string escape = "/../" + std::filesystem::path(outside).filename().string();
    const char* paths[] = {escape.c_str(), "/etc/../../sim_outside.conf", "etc/orvainfo.conf",
                           "/etc/missing.conf", nullptr};
    char buffer[20] = {};
    for (const char* path : paths) {
        EXPECT_EQ(OLIBCFileGetKeyValue(path, kRsyncKey, buffer, sizeof buffer, 0), -1)
            << (path ? path : "(null)");
    }
    EXPECT_EQ(OLIBCFileGetKeyValue(kSettingsFile, nullptr, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(OLIBCFileGetKeyValue(kSettingsFile, kRsyncKey, nullptr, 20, 0), -1);
    // The default file holds "no".
    EXPECT_EQ(OLIBCFileGetKeyValue(kSettingsFile, kRsyncKey, buffer, sizeof buffer, 0), 2);
    EXPECT_STREQ(buffer, "no");
    Remove(kSettingsFile);
    EXPECT_EQ(OLIBCFileGetKeyValue(kSettingsFile, kRsyncKey, buffer, sizeof buffer, 0), -1);
    std::filesystem::remove(outside);
}

// ---- the engine's status ----------------------------------------------------------------

TEST_F(SimTest, StatusFromTheEngineFile) {
    struct Case {
        const char* label;
        std::optional<std::string> file;  // nullopt: no file
        int result;
        int32_t enabled;
        int32_t state;
        const char* support;
    };
    const Case cases[] = {
        {"default", std::nullopt, 0, 0, 0, kMultiSupport},
        {"on and syncing, no support", std::string("enabled=\"1\"\nactivity=\"1\"\n"), 0, 1, 1,
         nullptr},
        {"unknown activity, empty support", std::string("enabled=1\nactivity=7\nsupport=\"\"\n"), 0,
         1, 7, ""},
        {"other support text", std::string("enabled=0\nactivity=0\nsupport=OTHER\n"), 0, 0, 0,
         "OTHER"},
        {"enabled not a number", std::string("enabled=\"on\"\nactivity=\"0\"\n"), -1, 0, 0,
         nullptr},
        {"activity missing", std::string("enabled=\"1\"\n"), -1, 0, 0, nullptr},
        {"empty file", std::string(""), -1, 0, 0, nullptr},
    };
    const std::string defaults = Read(kEngineFile);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Write(kEngineFile, c.file.value_or(defaults));
        zef_svr_status status{};
        EXPECT_EQ(zef_svr_get_status(&status), c.result);
        EXPECT_EQ(status.enabled, c.enabled);
        EXPECT_EQ(status.state, c.state);
        if (c.support == nullptr) {
            EXPECT_EQ(status.support, nullptr);
        } else {
            ASSERT_NE(status.support, nullptr);
            EXPECT_STREQ(status.support, c.support);
        }
        EXPECT_EQ(orvasim::LiveStatusRecords(), 1);
        EXPECT_EQ(zef_svr_put_status(&status), 0);
        EXPECT_EQ(orvasim::LiveStatusRecords(), 0);
        EXPECT_EQ(status.support, nullptr);
        EXPECT_EQ(status.enabled, 0);
    }
    Remove(kEngineFile);
    zef_svr_status status{};
    EXPECT_EQ(zef_svr_get_status(&status), -1);
    EXPECT_EQ(zef_svr_put_status(&status), 0);
}

TEST_F(SimTest, EachFillHandsOutItsOwnSupportCopy) {
    zef_svr_status first{};
    zef_svr_status second{};
    ASSERT_EQ(zef_svr_get_status(&first), 0);
    ASSERT_EQ(zef_svr_get_status(&second), 0);
    ASSERT_NE(first.support, nullptr);
    ASSERT_NE(second.support, nullptr);
    EXPECT_NE(first.support, second.support);
    EXPECT_EQ(orvasim::LiveStatusRecords(), 2);
    zef_svr_put_status(&first);
    // Releasing one leaves the other's text intact.
    EXPECT_STREQ(second.support, kMultiSupport);
    zef_svr_put_status(&second);
}

TEST_F(SimTest, ScriptedStatus) {
    struct Case {
        const char* label;
        orvasim::Reply reply;
        int32_t enabled;
        const char* support;
    };
    orvasim::Reply text;
    text.enabled = 1;
    text.state = 1;
    text.hasText = true;
    text.text = "SCRIPTED";
    orvasim::Reply noText;
    noText.result = 2;
    noText.enabled = 5;
    orvasim::Reply failure;
    failure.result = -4;
    failure.enabled = 1;
    failure.hasText = true;
    failure.text = "ignored";
    const Case cases[] = {
        {"text", text, 1, "SCRIPTED"},
        {"no text", noText, 5, nullptr},
        {"failure writes nothing", failure, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        orvasim::Script("zef_svr_get_status", c.reply);
        zef_svr_status status{};
        EXPECT_EQ(zef_svr_get_status(&status), c.reply.result);
        EXPECT_EQ(status.enabled, c.enabled);
        if (c.support == nullptr) {
            EXPECT_EQ(status.support, nullptr);
        } else {
            ASSERT_NE(status.support, nullptr);
            EXPECT_STREQ(status.support, c.support);
            // A copy of its own, not the script's storage.
            EXPECT_NE(status.support, c.reply.text.c_str());
        }
        EXPECT_EQ(orvasim::LiveStatusRecords(), 1);
        zef_svr_put_status(&status);
    }
    // The scripts are used up: the file answers again.
    zef_svr_status status{};
    EXPECT_EQ(zef_svr_get_status(&status), 0);
    EXPECT_STREQ(status.support, kMultiSupport);
    zef_svr_put_status(&status);
}

TEST_F(SimTest, StatusRecordsAreNamedAndTracked) {
    zef_svr_status a{};
    zef_svr_status b{};
    zef_svr_get_status(&a);
    zef_svr_get_status(&b);
    zef_svr_put_status(&b);
    zef_svr_put_status(&a);
    // The same address after its release is a new record.
    zef_svr_get_status(&a);
    zef_svr_put_status(&a);
    // Released twice: the second release is of a record never filled.
    zef_svr_put_status(&a);
    // Handed to a fill without being zeroed.
    b.state = 9;
    zef_svr_get_status(&b);
    zef_svr_put_status(&b);
    // A failed fill still leaves a record to release.
    Remove(kEngineFile);
    zef_svr_status c{};
    EXPECT_EQ(zef_svr_get_status(&c), -1);
    EXPECT_EQ(orvasim::LiveStatusRecords(), 1);
    zef_svr_put_status(&c);

    EXPECT_THAT(
        orvasim::Journal(),
        ElementsAre("zef_svr_get_status(r1)", "zef_svr_get_status(r2)", "zef_svr_put_status(r2)",
                    "zef_svr_put_status(r1)", "zef_svr_get_status(r3)", "zef_svr_put_status(r3)",
                    "zef_svr_put_status(r4)", "zef_svr_get_status(r5, dirty)",
                    "zef_svr_put_status(r5)", "zef_svr_get_status(r6)", "zef_svr_put_status(r6)"));
    // Names start again after the journal is cleared.
    orvasim::ClearJournal();
    zef_svr_get_status(&b);
    zef_svr_put_status(&b);
    EXPECT_THAT(orvasim::Journal(),
                ElementsAre("zef_svr_get_status(r1)", "zef_svr_put_status(r1)"));
}

// ---- the settings-file lock -----------------------------------------------------------------

TEST_F(SimTest, LockBetweenThreads) {
    ASSERT_EQ(OLIBCFileLock(kLockFlags, 3), 0);
    EXPECT_EQ(orvasim::HeldSettingsLocks(), 1);
    // Not re-entrant, and only the settings-file lock is known.
    EXPECT_EQ(OLIBCFileLock(kLockFlags, 0), -1);
    int other = 0;
    std::thread([&] { other = OLIBCFileLock(kLockFlags, 0); }).join();
    EXPECT_EQ(other, -1);
    EXPECT_EQ(orvasim::HeldSettingsLocks(), 1);

    // A waiting thread gets the lock once it is released.
    int waited = -2;
    int released = -2;
    std::thread waiter([&] {
        waited = OLIBCFileLock(kLockFlags, 3);
        if (waited == 0) {
            released = OLIBCFileUnlock(kUnlockFlags);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(OLIBCFileUnlock(kUnlockFlags), 0);
    waiter.join();
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(orvasim::HeldSettingsLocks(), 0);

    EXPECT_EQ(OLIBCFileUnlock(kUnlockFlags), -1);  // nothing held
    EXPECT_EQ(OLIBCFileLock(0x5, 0), -1);          // not the settings file
    EXPECT_EQ(orvasim::HeldSettingsLocks(), 0);
}

TEST_F(SimTest, LockBetweenProcesses) {
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char taken = OLIBCFileLock(kLockFlags, 3) == 0 ? 'y' : 'n';
        char go = 0;
        bool ok = write(toParent[1], &taken, 1) == 1 && read(toChild[0], &go, 1) == 1;
        _exit(ok && OLIBCFileUnlock(kUnlockFlags) == 0 ? 0 : 1);
    }
    close(toParent[1]);
    close(toChild[0]);
    char taken = 0;
    ASSERT_EQ(read(toParent[0], &taken, 1), 1);
    ASSERT_EQ(taken, 'y');
    EXPECT_EQ(OLIBCFileLock(kLockFlags, 0), -1);
    EXPECT_EQ(orvasim::HeldSettingsLocks(), 0);
    // Let the child release while this process waits for the lock.
    const char go = 'g';
    ASSERT_EQ(write(toChild[1], &go, 1), 1);
    EXPECT_EQ(OLIBCFileLock(kLockFlags, 3), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(OLIBCFileUnlock(kUnlockFlags), 0);
    close(toParent[0]);
    close(toChild[1]);
}

// ---- pid files and capabilities -------------------------------------------------------------

pid_t DeadPid() {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

TEST_F(SimTest, PidFileAlive) {
    struct Case {
        std::optional<std::string> content;  // nullopt: no pid file
        int alive;
    };
    const Case cases[] = {
        {std::string("1\n"), 1},
        {std::to_string(getpid()), 1},
        {" " + std::to_string(getpid()) + " \n", 1},
        {std::to_string(DeadPid()) + "\n", 0},
        {std::nullopt, 0},
        {std::string(""), 0},
        {std::string("rsyncd\n"), 0},
        {std::string("12abc\n"), 0},
        {std::string("0\n"), 0},
        {std::string("-1\n"), 0},
        {std::string("99999999999\n"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.value_or("(no file)"));
        if (c.content) {
            Write(kPidFile, *c.content);
        } else {
            Remove(kPidFile);
        }
        EXPECT_EQ(OLIBCProcAliveByPidFile(kPidFile), c.alive);
    }
    EXPECT_EQ(OLIBCProcAliveByPidFile(nullptr), 0);
    EXPECT_EQ(OLIBCProcAliveByPidFile("/var/run/../../x.pid"), 0);
}

TEST_F(SimTest, Capabilities) {
    struct Case {
        std::optional<std::string> file;  // nullopt: no table
        int expected;
    };
    const Case cases[] = {
        {std::string("support_usb_volume=\"yes\"\n"), 1},
        {std::string("support_usb_volume=\"YES\"\n"), 1},
        {std::string("support_usb_volume=yes\n"), 1},
        {std::string("support_usb_volume=\"no\"\n"), 0},
        {std::string("support_usb_volume=\"1\"\n"), 0},
        {std::string("support_usb_volume=\"yes \"\n"), 0},
        {std::string("other=\"yes\"\n"), 0},
        {std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.value_or("(no table)"));
        if (c.file) {
            Write(kSupportFile, *c.file);
        } else {
            Remove(kSupportFile);
        }
        EXPECT_EQ(OLIBCSupportGet("support_usb_volume"), c.expected);
    }
    EXPECT_EQ(OLIBCSupportGet(nullptr), 0);
}

// ---- services, volumes, the service map, the switch --------------------------------------------

TEST_F(SimTest, ServiceSettings) {
    const std::string longPath = "/" + std::string(300, 'v');
    struct Case {
        const char* label;
        std::optional<std::string> file;  // nullopt: no settings file
        int result;
        std::string volume;
    };
    const Case cases[] = {
        {"default", std::string("name=\"netbackup\"\nvolume=\"/volume1\"\n"), 1, "/volume1"},
        {"other volume", std::string("volume=/volume2\n"), 1, "/volume2"},
        {"cut to the field", "volume=\"" + longPath + "\"\n", 1, longPath.substr(0, 203)},
        {"empty volume", std::string("volume=\"\"\n"), 0, ""},
        {"no volume line", std::string("name=\"netbackup\"\n"), 0, ""},
        {"no settings", std::nullopt, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.file) {
            Write(kNetBackup, *c.file);
        } else {
            Remove(kNetBackup);
        }
        ORVAServiceSetting setting{};
        const int result = ORVAServiceSettingGet(3, &setting);
        if (c.result < 0) {
            EXPECT_LT(result, 0);
        } else {
            EXPECT_EQ(result, c.result);
        }
        EXPECT_EQ(std::string(setting.volumePath, strnlen(setting.volumePath, 204)), c.volume);
        EXPECT_TRUE(std::all_of(std::begin(setting.reserved), std::end(setting.reserved),
                                [](unsigned char b) { return b == 0; }));
    }
    ORVAServiceSetting setting{};
    EXPECT_LT(ORVAServiceSettingGet(7, &setting), 0);
    EXPECT_LT(ORVAServiceSettingGet(3, nullptr), 0);
}

TEST_F(SimTest, VolumeParse) {
    Write(kVolumes, "# table\n/volume1 4\n\n/volume2 0\n/volumeUSB1/usbshare 0x24\n");
    struct Case {
        const char* path;
        int result;
        const char* volume;
        uint32_t flags;
    };
    const Case cases[] = {
        {"/volume1", 0, "/volume1", 4},
        {"/volume2", 0, "/volume2", 0},
        {"/volume1/share/dir", 0, "/volume1", 4},
        {"/volume1/", 0, "/volume1", 4},
        {"/volumeUSB1/usbshare", 0, "/volumeUSB1/usbshare", 0x24},
        {"/volume10", -1, "", 0},
        {"/volume3", -1, "", 0},
        {"volume1", -1, "", 0},
        {"", -1, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ORVAVolumeInfo volume{};
        const int result = VolumePathParseEx(c.path, &volume);
        if (c.result < 0) {
            EXPECT_LT(result, 0);
        } else {
            EXPECT_EQ(result, c.result);
        }
        EXPECT_STREQ(volume.path, c.volume);
        EXPECT_EQ(volume.flags, c.flags);
    }
    ORVAVolumeInfo volume{};
    EXPECT_LT(VolumePathParseEx(nullptr, &volume), 0);
    Write(kVolumes, "/volume1 four\n");
    EXPECT_LT(VolumePathParseEx("/volume1", &volume), 0);
    Remove(kVolumes);
    EXPECT_LT(VolumePathParseEx("/volume1", &volume), 0);
}

ORVAVolumeInfo VolumeRecord(const std::string& path) {
    ORVAVolumeInfo v{};
    std::memcpy(v.path, path.data(), std::min(path.size(), sizeof v.path));
    return v;
}

TEST_F(SimTest, ServiceMapRegisterAndUnregister) {
    const ORVAVolumeInfo v1 = VolumeRecord("/volume1");
    const ORVAVolumeInfo v2 = VolumeRecord("/volume2");
    EXPECT_EQ(ORVAServiceVolumeRegister("zef", &v1, 0), 0);
    EXPECT_EQ(ORVAServiceVolumeRegister("zef", &v1, 0), 0);
    EXPECT_EQ(ORVAServiceVolumeRegister("zef", &v2, 0), 0);
    EXPECT_EQ(ORVAServiceVolumeRegister("netbackup", &v1, 0), 0);
    EXPECT_THAT(MapEntries(Read(kServiceMap)),
                ElementsAre("zef /volume1", "zef /volume2", "netbackup /volume1"));

    EXPECT_EQ(ORVAServiceVolumeUnregister("zef", 0), 0);
    EXPECT_THAT(MapEntries(Read(kServiceMap)), ElementsAre("netbackup /volume1"));
    EXPECT_EQ(Read(kServiceMap).rfind("# ", 0), 0u) << "the header comment is kept";
    EXPECT_EQ(ORVAServiceVolumeUnregister("zef", 0), 0);  // nothing left to remove

    // Records that no fill could have produced, and missing names.
    const ORVAVolumeInfo full = VolumeRecord("/" + std::string(sizeof full.path, 'x'));
    const ORVAVolumeInfo empty{};
    const ORVAVolumeInfo relative = VolumeRecord("volume1");
    for (const ORVAVolumeInfo* bad : {&full, &empty, &relative}) {
        EXPECT_LT(ORVAServiceVolumeRegister("zef", bad, 0), 0);
    }
    EXPECT_LT(ORVAServiceVolumeRegister("zef", nullptr, 0), 0);
    EXPECT_LT(ORVAServiceVolumeRegister(nullptr, &v1, 0), 0);
    EXPECT_LT(ORVAServiceVolumeRegister("two words", &v1, 0), 0);
    EXPECT_LT(ORVAServiceVolumeUnregister(nullptr, 0), 0);
    EXPECT_THAT(MapEntries(Read(kServiceMap)), ElementsAre("netbackup /volume1"));

    // A missing map is empty; an unreadable one is an error.
    Remove(kServiceMap);
    EXPECT_EQ(ORVAServiceVolumeUnregister("zef", 0), 0);
    EXPECT_EQ(ORVAServiceVolumeRegister("zef", &v1, 0), 0);
    EXPECT_THAT(MapEntries(Read(kServiceMap)), ElementsAre("zef /volume1"));
    Remove(kServiceMap);
    std::filesystem::create_directory(orvasim::Resolve(kServiceMap));
    EXPECT_LT(ORVAServiceVolumeRegister("zef", &v1, 0), 0);
    EXPECT_LT(ORVAServiceVolumeUnregister("zef", 0), 0);
}

TEST_F(SimTest, SwitchShowsInStatus) {
    for (int enable : {1, 0, 5, 0}) {
        SCOPED_TRACE(enable);
        ASSERT_EQ(ORVAUISetZEF(enable, 0, 0), 0);
        zef_svr_status status{};
        ASSERT_EQ(zef_svr_get_status(&status), 0);
        EXPECT_EQ(status.enabled, enable != 0 ? 1 : 0);
        EXPECT_STREQ(status.support, kMultiSupport);  // the rest of the state is kept
        zef_svr_put_status(&status);
    }
    EXPECT_EQ(Read(kEngineFile).rfind("# ", 0), 0u) << "the header comment is kept";
    Remove(kEngineFile);
    EXPECT_LT(ORVAUISetZEF(1, 0, 0), 0);
}

// ---- journal and scripts
// -------------------------------------------------------------------------

TEST_F(SimTest, JournalLines) {
    char value[20] = {};
    zef_svr_status status{};
    ORVAServiceSetting setting{};
    ORVAVolumeInfo volume{};
    zef_svr_get_status(&status);
    zef_svr_put_status(&status);
    OLIBCFileLock(kLockFlags, 3);
    OLIBCFileGetKeyValue("/etc/orvainfo.conf", "use_rsyncd_conf", value, 20, 0);
    OLIBCFileUnlock(kUnlockFlags);
    OLIBCProcAliveByPidFile("/var/run/rsyncd.pid");
    OLIBCSupportGet("support_usb_volume");
    ORVAServiceSettingGet(3, &setting);
    VolumePathParseEx(setting.volumePath, &volume);
    ORVAServiceVolumeRegister("zef", &volume, 0);
    ORVAServiceVolumeUnregister("zef", 0);
    ORVAUISetZEF(1, 0, 0);
    // Filled records handed in again are not zero.
    ORVAServiceSettingGet(3, &setting);
    VolumePathParseEx("/volume1", &volume);
    OLIBCFileGetKeyValue(nullptr, "%s%n", value, 20, 7);
    ORVAServiceVolumeRegister("zef", nullptr, 1);
    EXPECT_THAT(
        orvasim::Journal(),
        ElementsAre("zef_svr_get_status(r1)", "zef_svr_put_status(r1)", "OLIBCFileLock(2053, 3)",
                    "OLIBCFileGetKeyValue(/etc/orvainfo.conf, use_rsyncd_conf, 20, 0)",
                    "OLIBCFileUnlock(2048)", "OLIBCProcAliveByPidFile(/var/run/rsyncd.pid)",
                    "OLIBCSupportGet(support_usb_volume)", "ORVAServiceSettingGet(3)",
                    "VolumePathParseEx(/volume1)", "ORVAServiceVolumeRegister(zef, /volume1, 0)",
                    "ORVAServiceVolumeUnregister(zef, 0)", "ORVAUISetZEF(1, 0, 0)",
                    "ORVAServiceSettingGet(3, dirty)", "VolumePathParseEx(/volume1, dirty)",
                    "OLIBCFileGetKeyValue((null), %s%n, 20, 7)",
                    "ORVAServiceVolumeRegister(zef, (null), 1)"));

    orvasim::SetJournaling(false);
    OLIBCSupportGet("support_usb_volume");
    orvasim::SetJournaling(true);
    EXPECT_EQ(orvasim::Journal().size(), 16u);
    orvasim::ClearJournal();
    EXPECT_TRUE(orvasim::Journal().empty());
}

TEST_F(SimTest, JournalBoundsAnUnterminatedVolumePath) {
    ORVAVolumeInfo volume;
    std::memset(volume.path, 'p', sizeof volume.path);
    volume.flags = 0;  // a NUL right after the field must not be read as its end
    orvasim::Reply ok;
    orvasim::Script("ORVAServiceVolumeRegister", ok);
    EXPECT_EQ(ORVAServiceVolumeRegister("zef", &volume, 0), 0);
    EXPECT_THAT(orvasim::Journal(),
                ElementsAre("ORVAServiceVolumeRegister(zef, " + std::string(128, 'p') + ", 0)"));
}

orvasim::Reply Result(int result) {
    orvasim::Reply r;
    r.result = result;
    return r;
}

TEST_F(SimTest, ScriptsQueueThenAlwaysThenFiles) {
    orvasim::Script("ORVAUISetZEF", Result(1));
    orvasim::ScriptAlways("ORVAUISetZEF", Result(7));
    orvasim::Script("ORVAUISetZEF", Result(-3));
    EXPECT_EQ(ORVAUISetZEF(1, 0, 0), 1);
    EXPECT_EQ(ORVAUISetZEF(1, 0, 0), -3);
    EXPECT_EQ(ORVAUISetZEF(1, 0, 0), 7);
    EXPECT_EQ(ORVAUISetZEF(1, 0, 0), 7);
    // Scripted calls touched no file.
    zef_svr_status status{};
    ASSERT_EQ(zef_svr_get_status(&status), 0);
    EXPECT_EQ(status.enabled, 0);
    zef_svr_put_status(&status);

    // Scripts are per function, and every call is journaled either way.
    EXPECT_EQ(ORVAServiceVolumeUnregister("zef", 0), 0);
    EXPECT_EQ(orvasim::Journal().size(), 7u);

    orvasim::Reset();
    EXPECT_TRUE(orvasim::Journal().empty());
    EXPECT_EQ(ORVAUISetZEF(1, 0, 0), 0);
    ASSERT_EQ(zef_svr_get_status(&status), 0);
    EXPECT_EQ(status.enabled, 1);
    zef_svr_put_status(&status);
}

TEST_F(SimTest, ScriptedResultsOnlyTouchNothing) {
    // A scripted lock is no lock, and scripted map calls leave the map alone.
    orvasim::ScriptAlways("OLIBCFileLock", Result(0));
    orvasim::ScriptAlways("OLIBCFileUnlock", Result(0));
    orvasim::ScriptAlways("ORVAServiceVolumeRegister", Result(-5));
    orvasim::ScriptAlways("OLIBCProcAliveByPidFile", Result(0));
    orvasim::ScriptAlways("OLIBCSupportGet", Result(3));
    const std::string map = Read(kServiceMap);
    EXPECT_EQ(OLIBCFileLock(kLockFlags, 3), 0);
    EXPECT_EQ(orvasim::HeldSettingsLocks(), 0);
    EXPECT_EQ(OLIBCFileUnlock(kUnlockFlags), 0);
    const ORVAVolumeInfo v1 = VolumeRecord("/volume1");
    EXPECT_EQ(ORVAServiceVolumeRegister("zef", &v1, 0), -5);
    EXPECT_EQ(Read(kServiceMap), map);
    EXPECT_EQ(OLIBCProcAliveByPidFile(kPidFile), 0);
    EXPECT_EQ(OLIBCSupportGet("support_usb_volume"), 3);
}

TEST_F(SimTest, ScriptedFills) {
    // Key reader: raw bytes, at most `size`, NUL only if it fits.
    struct KeyCase {
        orvasim::Reply reply;
        std::string buffer;  // the first 24 bytes afterwards
    };
    auto keyReply = [](int result, bool hasText, const std::string& text) {
        orvasim::Reply r;
        r.result = result;
        r.hasText = hasText;
        r.text = text;
        return r;
    };
    const KeyCase keyCases[] = {
        {keyReply(3, true, "yes"), std::string("yes\0XXXXXXXXXXXXXXXXXXXX", 24)},
        {keyReply(0, true, std::string(20, 'y')), std::string(20, 'y') + "XXXX"},
        {keyReply(5, false, "unused"), std::string(24, 'X')},
        {keyReply(-1, true, "not written"), std::string(24, 'X')},
        {keyReply(-2, true, "no"), std::string("no\0XXXXXXXXXXXXXXXXXXXXX", 24)},
    };
    for (const KeyCase& c : keyCases) {
        SCOPED_TRACE(c.reply.text);
        orvasim::Script("OLIBCFileGetKeyValue", c.reply);
        char buffer[24];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(OLIBCFileGetKeyValue(kSettingsFile, kRsyncKey, buffer, 20, 0), c.reply.result);
        EXPECT_EQ(std::string(buffer, sizeof buffer), c.buffer);
    }

    // Settings record: raw into the 204-byte field, no NUL when it fills it.
    orvasim::Reply full = keyReply(1, true, std::string(204, 'a'));
    orvasim::Script("ORVAServiceSettingGet", full);
    ORVAServiceSetting setting{};
    EXPECT_EQ(ORVAServiceSettingGet(3, &setting), 1);
    EXPECT_EQ(std::string(setting.volumePath, sizeof setting.volumePath), full.text);
    orvasim::Script("ORVAServiceSettingGet", keyReply(0, true, "/volume9"));
    ORVAServiceSetting untouched{};
    EXPECT_EQ(ORVAServiceSettingGet(3, &untouched), 0);
    EXPECT_EQ(untouched.volumePath[0], '\0');

    // Volume record: flags and the scripted path, or the path asked for.
    orvasim::Reply parsed = keyReply(0, true, "/volume9");
    parsed.flags = 0x14;
    orvasim::Script("VolumePathParseEx", parsed);
    orvasim::Reply sameFlags;
    sameFlags.flags = 4;
    orvasim::Script("VolumePathParseEx", sameFlags);
    ORVAVolumeInfo a{};
    ORVAVolumeInfo b{};
    EXPECT_EQ(VolumePathParseEx("/volume1", &a), 0);
    EXPECT_EQ(VolumePathParseEx("/nowhere", &b), 0);
    EXPECT_STREQ(a.path, "/volume9");
    EXPECT_EQ(a.flags, 0x14u);
    EXPECT_STREQ(b.path, "/nowhere");
    EXPECT_EQ(b.flags, 4u);
}

// ---- concurrency
// -----------------------------------------------------------------------------------

TEST_F(SimTest, JournalAndTrackingFromManyThreads) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kCalls; ++i) {
                zef_svr_status status{};
                zef_svr_get_status(&status);
                OLIBCSupportGet("support_usb_volume");
                zef_svr_put_status(&status);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const std::vector<std::string> journal = orvasim::Journal();
    EXPECT_EQ(journal.size(), static_cast<std::size_t>(kThreads * kCalls * 3));
    // Every fill's name is released once; no name is released unfilled.
    std::multiset<std::string> filled;
    std::multiset<std::string> released;
    for (const std::string& line : journal) {
        const std::size_t open = line.find('(');
        const std::string name = line.substr(open + 1, line.size() - open - 2);
        if (line.rfind("zef_svr_get_status(", 0) == 0) {
            filled.insert(name);
        } else if (line.rfind("zef_svr_put_status(", 0) == 0) {
            released.insert(name);
        }
    }
    EXPECT_EQ(filled, released);
    EXPECT_EQ(filled.size(), static_cast<std::size_t>(kThreads * kCalls));
}

// A stand-in keeps a state file's descriptor between calls: every way another
// writer changes the file must still show in the very next read, however soon
// after the last one, including in-place edits that keep the size and inode.
TEST_F(SimTest, EveryChangeShowsInTheNextRead) {
    const std::string engine = orvasim::Resolve(kEngineFile);
    const auto content = [](int enabled) {
        return "enabled=\"" + std::to_string(enabled) + "\"\nactivity=\"1\"\n";
    };
    struct Step {
        const char* label;
        std::function<void()> change;
        int result;
        int32_t enabled;
    };
    const Step steps[] = {
        {"first read", [] {}, 0, 0},
        {"edited in place, same size", [&] { Spit(engine, content(1)); }, 0, 1},
        {"edited in place again", [&] { Spit(engine, content(0)); }, 0, 0},
        {"replaced by rename",
         [&] {
             Spit(engine + ".new", content(1));
             std::filesystem::rename(engine + ".new", engine);
         },
         0, 1},
        {"edited by another process",
         [&] {
             const pid_t pid = fork();
             if (pid == 0) {
                 Spit(engine, content(0));
                 _exit(0);
             }
             waitpid(pid, nullptr, 0);
         },
         0, 0},
        {"removed", [&] { std::filesystem::remove(engine); }, -1, 0},
        {"a folder in its place", [&] { std::filesystem::create_directory(engine); }, -1, 0},
        {"back again",
         [&] {
             std::filesystem::remove(engine);
             Spit(engine, content(1));
         },
         0, 1},
        {"emptied", [&] { Spit(engine, ""); }, -1, 0},
    };
    for (const bool journaling : {true, false}) {
        orvasim::SetJournaling(journaling);
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.label) + (journaling ? ", journaled" : ", quiet"));
            step.change();
            zef_svr_status status{};
            EXPECT_EQ(zef_svr_get_status(&status), step.result);
            EXPECT_EQ(status.enabled, step.enabled);
            zef_svr_put_status(&status);
        }
        Spit(engine, content(0));
    }
}

// With the journal off and nothing scripted, calls skip the shared state; what
// tests rely on must hold all the same.
TEST_F(SimTest, QuietCallsKeepTrackingAndScripts) {
    orvasim::SetJournaling(false);
    zef_svr_status a{};
    zef_svr_status b{};
    zef_svr_get_status(&a);
    const char* firstCopy = a.support;
    zef_svr_get_status(&a);  // filled twice: still one record
    std::free(const_cast<char*>(firstCopy));
    zef_svr_get_status(&b);
    EXPECT_EQ(orvasim::LiveStatusRecords(), 2);
    zef_svr_put_status(&a);
    zef_svr_put_status(&a);  // a second release forgets nothing more
    EXPECT_EQ(orvasim::LiveStatusRecords(), 1);
    zef_svr_put_status(&b);
    EXPECT_EQ(orvasim::LiveStatusRecords(), 0);

    // A script queued while quiet is used by the next call, then the file answers.
    orvasim::Script("OLIBCSupportGet", Result(5));
    EXPECT_EQ(OLIBCSupportGet("support_usb_volume"), 5);
    EXPECT_EQ(OLIBCSupportGet("support_usb_volume"), 1);
    EXPECT_TRUE(orvasim::Journal().empty());

    // A record named in the journal and released while quiet is a new record
    // when the same address is filled again.
    orvasim::SetJournaling(true);
    zef_svr_get_status(&a);
    orvasim::SetJournaling(false);
    zef_svr_put_status(&a);
    orvasim::SetJournaling(true);
    zef_svr_get_status(&a);
    zef_svr_put_status(&a);
    EXPECT_THAT(orvasim::Journal(), ElementsAre("zef_svr_get_status(r1)", "zef_svr_get_status(r2)",
                                                "zef_svr_put_status(r2)"));
}

// Threads resolve paths while another publishes roots: each read names one
// whole root, an old one or the new one.
TEST_F(SimTest, RootChangesWhileOthersResolve) {
    orvasim::SetJournaling(false);
    const std::string other = Root() + "/other";
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::string path = orvasim::Resolve(kEngineFile);
                if (path != Root() + kEngineFile && path != other + kEngineFile) {
                    ++torn;
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        orvasim::SetRoot(i % 2 == 0 ? other : Root());
    }
    stop.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    orvasim::SetRoot(Root());
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(SimTest, ConcurrentUpdatesFromProcesses) {
    constexpr int kChildren = 4;
    constexpr int kRounds = 40;
    orvasim::SetJournaling(false);
    std::vector<pid_t> children;
    for (int k = 0; k < kChildren; ++k) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const ORVAVolumeInfo v1 = VolumeRecord("/volume1");
            const std::string mine = "svc" + std::to_string(k);
            bool ok = true;
            for (int i = 0; i < kRounds; ++i) {
                ok = ORVAUISetZEF((i + k) % 2, 0, 0) == 0 && ok;
                ok = ORVAServiceVolumeRegister(mine.c_str(), &v1, 0) == 0 && ok;
                ok = ORVAServiceVolumeRegister("zef", &v1, 0) == 0 && ok;
                if (i + 1 < kRounds) {
                    ok = ORVAServiceVolumeUnregister(mine.c_str(), 0) == 0 && ok;
                }
            }
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    // A reader beside the writers never sees a torn or missing state file.
    int readFailures = 0;
    for (int i = 0; i < kChildren * kRounds; ++i) {
        zef_svr_status status{};
        readFailures += zef_svr_get_status(&status) == 0 ? 0 : 1;
        zef_svr_put_status(&status);
    }
    EXPECT_EQ(readFailures, 0);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    orvasim::SetJournaling(true);

    // No update was lost: every child's last registration is there, once.
    EXPECT_THAT(MapEntries(Read(kServiceMap)),
                UnorderedElementsAre("zef /volume1", "svc0 /volume1", "svc1 /volume1",
                                     "svc2 /volume1", "svc3 /volume1"));
    zef_svr_status status{};
    ASSERT_EQ(zef_svr_get_status(&status), 0);
    EXPECT_TRUE(status.enabled == 0 || status.enabled == 1);
    EXPECT_STREQ(status.support, kMultiSupport);
    zef_svr_put_status(&status);
    // No temporary file is left behind.
    for (const char* dir : {"/etc", "/var/lib/zef"}) {
        for (const auto& entry : std::filesystem::directory_iterator(orvasim::Resolve(dir))) {
            EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
        }
    }
}

// ---- the orva-sim command
// ---------------------------------------------------------------------------

// Runs the tool after `prefix` (a shell command ending in && or empty).
zeftest::CommandRun RunTool(const std::string& rootEnv, const std::string& prefix,
                            const std::string& args) {
    return zeftest::RunCommand(prefix + "ORVA_SIM_ROOT='" + rootEnv + "' '" ZEF_SIM_TOOL_PATH "' " +
                               args + " 2>&1");
}

TEST_F(SimTest, Tool) {
    ASSERT_EQ(ORVAUISetZEF(1, 0, 0), 0);
    const ORVAVolumeInfo v1 = VolumeRecord("/volume1");
    ASSERT_EQ(ORVAServiceVolumeRegister("zef", &v1, 0), 0);
    const std::string fresh = Root() + "/fresh";
    const std::string other = Root() + "/other";
    struct Case {
        const char* name;
        std::string env;
        std::string args;
        int exitCode;
        std::vector<std::string> shown;  // substrings of the output
    };
    const Case cases[] = {
        {"root from the environment", Root(), "root", 0, {Root() + "\n"}},
        {"show",
         Root(),
         "show",
         0,
         {"enabled=1", "activity=0 (idle)", "support=\"ZEFMULTI-SRC-SUPPORT\"",
          "use_rsyncd_conf=\"no\"", "support_usb_volume=\"yes\"", "pid 1, running",
          "volume /volume1", "/volume1 (flags 4); /volume2 (flags 0)", "zef on /volume1"}},
        {"init a folder", Root(), "init '" + fresh + "'", 0, {fresh + "\n"}},
        {"show a fresh root",
         fresh,
         "show",
         0,
         {"enabled=0", "service map (/etc/servicemap.list): (empty)"}},
        {"show DIR", Root(), "show '" + fresh + "'", 0, {"root: " + fresh + "\n", "enabled=0"}},
        {"--root wins over the environment",
         fresh,
         "--root '" + Root() + "' root",
         0,
         {Root() + "\n"}},
        {"--root=DIR", fresh, "'--root=" + Root() + "' root", 0, {Root() + "\n"}},
        {"--root after the command", fresh, "show --root '" + Root() + "'", 0, {"enabled=1"}},
        {"init under --root", Root(), "--root '" + other + "' init", 0, {other + "\n"}},
        {"no appliance", Root() + "/none", "show", 1, {"no simulated appliance", "orva-sim init"}},
        {"show a folder that is no appliance",
         Root(),
         "show /etc",
         1,
         {"/etc is not a simulated appliance", "orva-sim init"}},
        {"show a folder without state files",
         Root(),
         "show '" + Root() + "/var/lock'",
         1,
         {"is not a simulated appliance"}},
        {"--root with an empty folder name",
         Root(),
         "--root '' root",
         2,
         {"--root needs a folder"}},
        {"--root= with no folder", Root(), "--root= root", 2, {"--root needs a folder"}},
        {"--version",
         Root(),
         "--version",
         0,
         {std::string("orva-sim ") + ZEFSERVER_VERSION_STRING}},
        {"-h", Root(), "-h", 0, {"Usage: orva-sim", "--root DIR", "Exit status"}},
        {"--help after a command", Root(), "show --help", 0, {"Usage: orva-sim"}},
        {"no command", Root(), "", 2, {"a command is needed", "--help"}},
        {"unknown command", Root(), "frobnicate", 2, {"unknown command 'frobnicate'"}},
        {"unknown option first", Root(), "--frob show", 2, {"unknown option '--frob'"}},
        {"unknown option last", Root(), "show -x", 2, {"unknown option '-x'"}},
        {"--root without its folder", Root(), "root --root", 2, {"--root needs a folder"}},
        {"a folder after --", Root(), "init -- -dir", 0, {"/-dir\n"}},
        {"init with two folders", Root(), "init a b", 2, {"too many arguments for init"}},
        {"init where no folder can be",
         Root(),
         "init '" + Root() + "/etc/orvainfo.conf/x'",
         1,
         {"cannot create"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zeftest::CommandRun run = RunTool(c.env, "cd '" + Root() + "' && ", c.args);
        EXPECT_EQ(run.status, c.exitCode) << run.out;
        for (const std::string& s : c.shown) {
            EXPECT_THAT(run.out, ::testing::HasSubstr(s));
        }
    }
    // The tool reports a stopped daemon from a dead pid.
    Write(kPidFile, std::to_string(DeadPid()) + "\n");
    EXPECT_THAT(RunTool(Root(), "", "show").out, ::testing::HasSubstr(", stopped"));
}

}  // namespace
