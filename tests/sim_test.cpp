// The simulated appliance: the stand-ins' file behaviour, their scripts and
// journal, and the locking that keeps the state whole across threads and
// processes.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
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
#include "tests/support/syslog_capture.h"
#include "zefserver_version.h"

namespace {

// Switches for the doubles below, and how often each was asked: a test that
// counts on one knows it was in place.
std::atomic<bool> gNoOpenat2{false};
std::atomic<bool> gNoUnnamedFiles{false};
std::atomic<int> gOpenat2Calls{0};
std::atomic<int> gUnnamedCalls{0};
// Newer kernels let the opener of an unnamed file link it by its descriptor
// while the opener's credentials are those it opened the file with; a
// change of them right after the open (the keep-capabilities flag flipped)
// takes that away, as older kernels always did without a privilege.
std::atomic<bool> gUnnamedOpenerChanges{false};

}  // namespace

// A kernel without openat2, and a file system without unnamed files, when
// switched on; else the real calls.
extern "C" long orvasim_openat2(int dirfd, const char* path, const void* how, std::size_t size) {
    ++gOpenat2Calls;
    if (gNoOpenat2.load()) {
        errno = ENOSYS;
        return -1;
    }
    return syscall(SYS_openat2, dirfd, path, how, size);
}

extern "C" int orvasim_open_unnamed(int dir, mode_t mode) {
    ++gUnnamedCalls;
    if (gNoUnnamedFiles.load()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0 && gUnnamedOpenerChanges.load()) {
        prctl(PR_SET_KEEPCAPS, prctl(PR_GET_KEEPCAPS) == 0 ? 1 : 0, 0, 0, 0);
    }
    return fd;
}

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
    // A root that is set is made at once: it must be somewhere of the test's.
    const zeftest::TempRoot base;
    const std::string call = base.Path() + "/from/call";
    orvasim::SetRoot(call + "/");
    EXPECT_EQ(orvasim::Root(), call);
    EXPECT_EQ(orvasim::Resolve("/etc/orvainfo.conf"), call + "/etc/orvainfo.conf");
    EXPECT_EQ(orvasim::Resolve("//var//run/./rsyncd.pid"), call + "/var/run/rsyncd.pid");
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
        // The key's text elsewhere than as a line's key.
        {"key text as another key's value", "other=use_rsyncd_conf\nuse_rsyncd_conf=\"no\"\n", 20,
         2, "no"},
        {"key text inside a longer key", "x_use_rsyncd_conf=\"a\"\nuse_rsyncd_conf=b\n", 20, 1,
         "b"},
        {"key text without '='", "use_rsyncd_conf\nuse_rsyncd_conf=\"z\"\n", 20, 1, "z"},
        {"key text then a word", "use_rsyncd_conf x=1\n", 20, -1, ""},
        {"tabs and CR around =", "\tuse_rsyncd_conf\r\t=\t\"v\"\r\n", 20, 1, "v"},
        {"'=' in the value", "use_rsyncd_conf=a=b\n", 20, 3, "a=b"},
        {"quote closed early", "use_rsyncd_conf=\"a\" b\n", 20, 5, "\"a\" b"},
        {"a backslash escapes nothing", "use_rsyncd_conf=\"a\\\"b\"\n", 20, 4, "a\\\"b"},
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

// Keys as a caller may give them: only a line's whole key matches.
TEST_F(SimTest, KeyReaderMatchesWholeKeysOnly) {
    Write(kSettingsFile, "#k=1\nk=2\n a b =3\nk2 = 4\n");
    struct Case {
        const char* key;
        int result;
        const char* value;
    };
    const Case cases[] = {
        {"k", 1, "2"},  {"a b", 1, "3"}, {"k2", 2, " 4"}, {"#k", -1, ""},
        {" k", -1, ""}, {"k ", -1, ""},  {"k=2", -1, ""}, {"", -1, ""},
        {"a", -1, ""},  {"b", -1, ""},   {"k\n", -1, ""}, {"2", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("key '") + c.key + "'");
        char buffer[20];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(OLIBCFileGetKeyValue(kSettingsFile, c.key, buffer, sizeof buffer, 0), c.result);
        if (c.result >= 0) {
            EXPECT_STREQ(buffer, c.value);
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
    // A name is one word: a blank, or a line end that would add a line of
    // its own to the map.
    for (const char* name :
         {"two words", "tab\tname", "zef\nnetbackup", "netbackup\r", "\nzef", ""}) {
        SCOPED_TRACE(name);
        EXPECT_LT(ORVAServiceVolumeRegister(name, &v1, 0), 0);
        EXPECT_LT(ORVAServiceVolumeUnregister(name, 0), 0);
    }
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

// Lets a test hold its changes back until each of its readers has read
// once: a reader that never read would leave its checks nothing to fail on.
class ReadersStarted {
public:
    void Arrive() {
        const std::lock_guard<std::mutex> lock(mu_);
        ++arrived_;
        cv_.notify_all();
    }
    void WaitFor(int readers) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return arrived_ >= readers; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int arrived_ = 0;
};

// Readers on many threads while the file is replaced again and again: no
// read that starts after a replacement returned may see an older file, on
// any thread, whichever of them took the news of the change first.
TEST_F(SimTest, NoThreadReadsAReplacedFileAfterTheReplacement) {
    constexpr int kReaders = 6;
    constexpr int kWrites = 300;
    orvasim::SetJournaling(false);
    const std::string engine = orvasim::Resolve(kEngineFile);
    std::atomic<int> written{0};
    std::atomic<bool> done{false};
    std::atomic<int> stale{0};
    std::atomic<int> failed{0};
    std::atomic<int> readAfterAWrite{0};  // reads that began after a replacement
    ReadersStarted started;
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&] {
            int mine = 0;
            bool arrived = false;
            while (!done.load()) {
                const int before = written.load();
                zef_svr_status status{};
                if (zef_svr_get_status(&status) != 0) {
                    ++failed;
                } else if (status.enabled < before) {
                    ++stale;
                } else if (before > 0) {
                    ++mine;
                }
                zef_svr_put_status(&status);
                if (!arrived) {
                    started.Arrive();
                    arrived = true;
                }
            }
            readAfterAWrite += mine;
            if (!arrived) {
                started.Arrive();
            }
        });
    }
    started.WaitFor(kReaders);
    for (int i = 1; i <= kWrites; ++i) {
        Spit(engine + ".new", "enabled=\"" + std::to_string(i) + "\"\nactivity=\"1\"\n");
        std::filesystem::rename(engine + ".new", engine);
        written.store(i);
    }
    done.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(readAfterAWrite.load(), 0);
}

// A child forked from a process that watches for changes shares its queue
// of news: what the child reads must take none the parent has still to see.
TEST_F(SimTest, AForkedChildTakesNoNewsFromItsParent) {
    orvasim::SetJournaling(false);  // a journal line would be news of its own
    const std::string engine = orvasim::Resolve(kEngineFile);
    const auto replace = [&](int enabled) {
        Spit(engine + ".new", "enabled=\"" + std::to_string(enabled) + "\"\nactivity=\"1\"\n");
        std::filesystem::rename(engine + ".new", engine);
    };
    const auto enabled = [] {
        zef_svr_status status{};
        const int read = zef_svr_get_status(&status) == 0 ? status.enabled : -1;
        zef_svr_put_status(&status);
        return read;
    };
    replace(0);
    ASSERT_EQ(enabled(), 0);  // kept on this thread
    replace(1);
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(enabled() == 1 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int waited = 0;
    ASSERT_EQ(waitpid(pid, &waited, 0), pid);
    EXPECT_TRUE(WIFEXITED(waited) && WEXITSTATUS(waited) == 0);
    EXPECT_EQ(enabled(), 1);
}

// Two sets at the same moment, on and off: both succeed, as the handler's
// steps take no lock across the switch and the map, and may leave the
// engine and the map apart; every file stays whole, and the next set puts
// the two back in step.
TEST_F(SimTest, TwoSetsAtOnceBothSucceedAndTheNextPutsThemInStep) {
    constexpr int kPairs = 40;
    orvasim::SetJournaling(false);
    const auto set = [](bool enable) {
        Json::Value params(Json::objectValue);
        params["enable"] = enable;
        return zeftest::Call("set", params);
    };
    const auto registered = [&] {
        for (const std::string& entry : MapEntries(Read(kServiceMap))) {
            if (entry.rfind("zef ", 0) == 0) {
                return true;
            }
        }
        return false;
    };
    const auto enabled = [] {
        zef_svr_status status{};
        const int rc = zef_svr_get_status(&status);
        const int on = status.enabled;
        zef_svr_put_status(&status);
        return rc == 0 ? on : -1;
    };
    for (int pair = 0; pair < kPairs; ++pair) {
        SCOPED_TRACE(pair);
        ReadersStarted ready;
        std::vector<orvahost::Reply> on;
        std::vector<orvahost::Reply> off;
        std::thread other([&] {
            ready.Arrive();
            on = set(true);
        });
        ready.WaitFor(1);
        off = set(false);
        other.join();
        ASSERT_EQ(on.size(), 1u);
        ASSERT_EQ(off.size(), 1u);
        EXPECT_TRUE(on[0].success) << on[0].code;
        EXPECT_TRUE(off[0].success) << off[0].code;
        // Whole files: the engine reads, the map is lines of two words.
        EXPECT_GE(enabled(), 0);
        for (const std::string& entry : MapEntries(Read(kServiceMap))) {
            EXPECT_EQ(std::count(entry.begin(), entry.end(), ' '), 1) << entry;
        }
        const bool next = pair % 2 == 0;
        ASSERT_TRUE(set(next).at(0).success);
        EXPECT_EQ(enabled(), next ? 1 : 0);
        EXPECT_EQ(registered(), next);
    }
}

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

// Every way another writer changes a state file, or what its path beneath
// the root leads to, shows in the very next read, however soon after the
// last one, including in-place edits that keep the size and inode.
TEST_F(SimTest, EveryChangeShowsInTheNextRead) {
    namespace fs = std::filesystem;
    const std::string engine = orvasim::Resolve(kEngineFile);
    const std::string folder = fs::path(engine).parent_path();
    const auto content = [](int enabled) {
        return "enabled=\"" + std::to_string(enabled) + "\"\nactivity=\"1\"\n";
    };
    // Only root can give a file away, and only others are kept out of a
    // folder by its mode; a step that cannot show anything is left out.
    const bool root = geteuid() == 0;
    const std::string otherName = Root() + "/elsewhere/engine";
    int swapped = 0;
    struct Step {
        const char* label;
        std::function<void()> change;
        int result;
        int32_t enabled;
        enum { kAnyone, kRoot, kNotRoot } who = kAnyone;
    };
    const Step steps[] = {
        {"first read", [] {}, 0, 0},
        {"its folder swapped for another",
         [&] {
             const std::string aside = folder + ".aside" + std::to_string(++swapped);
             fs::rename(folder, aside);
             fs::create_directory(folder);
             Spit(engine, content(1));
         },
         0, 1},
        // The root is the folder that was set, not whatever its path names later.
        {"the root's folder swapped for a copy: the folder set is read still",
         [&] {
             const std::string aside = Root() + ".aside" + std::to_string(++swapped);
             fs::rename(Root(), aside);
             fs::copy(aside, Root(), fs::copy_options::recursive);
             Spit(engine, content(0));
         },
         0, 1},
        {"the root set again: the copy is read", [&] { orvasim::SetRoot(Root()); }, 0, 0},
        {"a folder on the way renamed",
         [&] { fs::rename(fs::path(folder).parent_path(), Root() + "/var/lib.moved"); }, -1, 0},
        {"renamed back",
         [&] { fs::rename(Root() + "/var/lib.moved", fs::path(folder).parent_path()); }, 0, 0},
        {"given away through a second name",
         [&] {
             fs::create_directories(fs::path(otherName).parent_path());
             fs::remove(otherName);
             fs::create_hard_link(engine, otherName);
             ASSERT_EQ(chown(otherName.c_str(), 65534, 65534), 0);
         },
         -1, 0, Step::kRoot},
        {"taken back through that name",
         [&] { ASSERT_EQ(chown(otherName.c_str(), geteuid(), getegid()), 0); }, 0, 0, Step::kRoot},
        {"its folder closed to its owner", [&] { ASSERT_EQ(chmod(folder.c_str(), 0), 0); }, -1, 0,
         Step::kNotRoot},
        {"its folder opened again", [&] { ASSERT_EQ(chmod(folder.c_str(), 0700), 0); }, 0, 0,
         Step::kNotRoot},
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
        {"edited by another thread", [&] { std::thread([&] { Spit(engine, content(1)); }).join(); },
         0, 1},
        {"cut short in place, before its activity line",
         [&] {
             const off_t firstLine = static_cast<off_t>(content(1).find('\n') + 1);
             ASSERT_EQ(truncate(engine.c_str(), firstLine), 0);
         },
         -1, 0},
        {"whole again", [&] { Spit(engine, content(0)); }, 0, 0},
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
            if ((step.who == Step::kRoot && !root) || (step.who == Step::kNotRoot && root)) {
                continue;
            }
            SCOPED_TRACE(std::string(step.label) + (journaling ? ", journaled" : ", quiet"));
            step.change();
            zef_svr_status status{};
            EXPECT_EQ(zef_svr_get_status(&status), step.result);
            EXPECT_EQ(status.enabled, step.enabled);
            zef_svr_put_status(&status);
        }
        Spit(engine, content(0));
    }
    for (int i = 1; i <= swapped; ++i) {
        fs::remove_all(Root() + ".aside" + std::to_string(i));
    }
}

// A mount changes what a path leads to without touching any folder on it,
// and what is then changed in the mounted folder touches no folder watched
// before. A process of its own does it in a mount namespace of its own, so
// nothing else on the machine sees the mount; that needs root.
TEST_F(SimTest, AMountOnTheWayShowsInTheNextRead) {
    namespace fs = std::filesystem;
    const std::string engine = orvasim::Resolve(kEngineFile);
    const fs::path folder = fs::path(engine).parent_path();
    const std::string other = Root() + "/mounted";
    fs::create_directories(fs::path(other) / folder.filename());
    Spit((fs::path(other) / folder.filename() / fs::path(engine).filename()).string(),
         "enabled=\"1\"\nactivity=\"1\"\n");
    const zeftest::CommandRun run =
        zeftest::RunCommand(std::string("'") + ZEF_MOUNT_VIEW_PATH + "' '" + Root() + "' '" +
                            engine + "' '" + other + "'");
    ASSERT_EQ(run.status, 0) << run.out;
    if (run.out.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << run.out;
    }
    // Before the mount (twice), through it, after the engine file's folder
    // inside it is swapped, and after the unmount.
    EXPECT_EQ(run.out, "0 0 1 2 0\n");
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
    constexpr int kReaders = 4;
    std::atomic<bool> changing{false};
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> seenOther{0};  // resolves that named the other root
    std::atomic<int> whileChanging{0};
    ReadersStarted started;
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&] {
            bool arrived = false;
            while (!stop.load()) {
                const bool during = changing.load();
                const std::string path = orvasim::Resolve(kEngineFile);
                if (path == other + kEngineFile) {
                    ++seenOther;
                } else if (path != Root() + kEngineFile) {
                    ++torn;
                }
                whileChanging += during ? 1 : 0;
                if (!arrived) {
                    started.Arrive();
                    arrived = true;
                }
            }
            if (!arrived) {
                started.Arrive();
            }
        });
    }
    started.WaitFor(kReaders);
    changing.store(true);
    for (int i = 0; i < 2000; ++i) {
        orvasim::SetRoot(i % 2 == 0 ? other : Root());
    }
    stop.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    orvasim::SetRoot(Root());
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(whileChanging.load(), 0);
    EXPECT_GT(seenOther.load(), 0) << "no read met the other root";
}

// A status call reads the engine file of the root in use at that call,
// whether the root was set by a call or comes from the environment, however
// often it changes on the same thread.
TEST_F(SimTest, AStatusCallReadsTheRootInUse) {
    const std::string other = Root() + "/other";
    std::filesystem::create_directories(other + "/var/lib/zef");
    Write(kEngineFile, "enabled=1\nactivity=1\n");
    Spit(other + kEngineFile, "enabled=0\nactivity=0\n");
    EnvGuard rootVar("ORVA_SIM_ROOT");
    const auto enabled = [] {
        zef_svr_status status{};
        const int result = zef_svr_get_status(&status);
        const int seen = result < 0 ? result : status.enabled;
        zef_svr_put_status(&status);
        return seen;
    };
    struct Step {
        const char* label;
        bool byCall;  // the root is set by a call, else named by the environment
        bool other;
        int enabled;
    };
    const Step steps[] = {
        {"set: this", true, false, 1},          {"set: other", true, true, 0},
        {"set: this again", true, false, 1},    {"environment: other", false, true, 0},
        {"environment: this", false, false, 1}, {"environment: other again", false, true, 0},
        {"set: this at last", true, false, 1},
    };
    for (const Step& step : steps) {
        const std::string& root = step.other ? other : Root();
        if (step.byCall) {
            orvasim::SetRoot(root);
        } else {
            orvasim::SetRoot("");
            rootVar.Set(root.c_str());
        }
        EXPECT_EQ(enabled(), step.enabled) << step.label;
    }
    orvasim::SetRoot(Root());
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
            EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
        }
    }
}

// ---- state files and locks are the user's alone ---------------------------------------------

// Tests that need somebody else on the machine act as nobody, which only
// root can become (setpriv) and only root can hand a file to (chown).
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// Empty when a second user is at hand; else why not, for the skip.
std::string NoSecondUser() {
    if (geteuid() != 0) {
        return "acting as a second user needs root (setpriv, chown)";
    }
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
        return "setpriv is not installed";
    }
    return std::string();
}

std::string AsOtherUser(const std::string& command) {
    return "setpriv --reuid=" + std::to_string(kOtherUser) +
           " --regid=" + std::to_string(kOtherGroup) + " --clear-groups " + command;
}

long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What a call did in a process of its own: one that hangs is killed after a
// while (and shows as not ended), one that swells shows in its peak memory,
// and neither harms the test.
struct ChildOutcome {
    bool ended = false;
    int result = 0;
    long grownKiB = 0;  // the child's peak resident memory over the test's at the fork
};

ChildOutcome RunInChild(const std::function<int()>& call) {
    constexpr int kHangMs = 10000;  // far beyond any refusal; only a hang reaches it
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return ChildOutcome{};
    }
    const long before = ResidentKiB();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const int result = call();
        _exit(write(fds[1], &result, sizeof result) == sizeof result ? 0 : 1);
    }
    close(fds[1]);
    ChildOutcome outcome;
    pollfd ready{fds[0], POLLIN, 0};
    if (poll(&ready, 1, kHangMs) == 1) {
        outcome.ended = read(fds[0], &outcome.result, sizeof outcome.result) ==
                        static_cast<ssize_t>(sizeof outcome.result);
    }
    if (!outcome.ended) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    outcome.grownKiB = usage.ru_maxrss - before;
    close(fds[0]);
    return outcome;
}

// Files under `dir` (not followed through links) other than `except` whose
// text holds `mark`.
std::vector<std::string> FilesHolding(const std::string& dir, const std::string& mark,
                                      const std::string& except) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.symlink_status().type() == std::filesystem::file_type::regular &&
            entry.path() != except && Slurp(entry.path()).find(mark) != std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

constexpr const char kSettingsLock[] = "/var/lock/orvainfo.lock";
constexpr const char kStateLock[] = "/var/lock/orva-sim.lock";
constexpr const char kSecret[] = "# not for the appliance to read or copy\n";

// Each state file and lock file, and the call that depends on it, with what
// the call gives when the file is the user's own and when it is refused.
struct StateTarget {
    const char* path;
    const char* call;
    std::function<int()> run;
    int ok;
    int refused;
};

std::vector<StateTarget> StateTargets() {
    const ORVAVolumeInfo v1 = VolumeRecord("/volume1");
    return {
        {kEngineFile, "zef_svr_get_status",
         [] {
             zef_svr_status status{};
             const int rc = zef_svr_get_status(&status);
             zef_svr_put_status(&status);
             return rc;
         },
         0, -1},
        {kEngineFile, "ORVAUISetZEF", [] { return ORVAUISetZEF(1, 0, 0); }, 0, -1},
        {kSettingsFile, "OLIBCFileGetKeyValue",
         [] {
             char value[20] = {};
             return OLIBCFileGetKeyValue(kSettingsFile, kRsyncKey, value, sizeof value, 0);
         },
         2, -1},
        {kSupportFile, "OLIBCSupportGet", [] { return OLIBCSupportGet("support_usb_volume"); }, 1,
         0},
        {kPidFile, "OLIBCProcAliveByPidFile", [] { return OLIBCProcAliveByPidFile(kPidFile); }, 1,
         0},
        {kNetBackup, "ORVAServiceSettingGet",
         [] {
             ORVAServiceSetting setting{};
             return ORVAServiceSettingGet(3, &setting);
         },
         1, -1},
        {kVolumes, "VolumePathParseEx",
         [] {
             ORVAVolumeInfo volume{};
             return VolumePathParseEx("/volume1", &volume);
         },
         0, -1},
        {kServiceMap, "ORVAServiceVolumeRegister",
         [v1] { return ORVAServiceVolumeRegister("zef", &v1, 0); }, 0, -1},
        {kServiceMap, "ORVAServiceVolumeUnregister",
         [] { return ORVAServiceVolumeUnregister("zef", 0); }, 0, -1},
        {kSettingsLock, "OLIBCFileLock", [] { return OLIBCFileLock(kLockFlags, 0); }, 0, -1},
        {kStateLock, "ORVAUISetZEF", [] { return ORVAUISetZEF(1, 0, 0); }, 0, -1},
    };
}

// What takes a state file's place; `good` is the text the file had.
struct Plant {
    const char* label;
    bool needsOtherUser;
    std::function<void(const std::string& path, const std::string& good,
                       const std::string& outside)>
        make;
};

// Somewhere outside the root, a file with the text a call would accept,
// marked so that a copy of it shows.
std::string OutsideFile(const std::string& outside, const std::string& good, bool foreign) {
    const std::string file = outside + (foreign ? "/foreign" : "/mine");
    Spit(file, kSecret + good);
    if (foreign && chown(file.c_str(), kOtherUser, kOtherGroup) != 0) {
        ADD_FAILURE() << "chown failed";
    }
    return file;
}

// Every way a state file can be what it must not: none of them is read or
// written through, none stalls or swells the call, nothing is copied.
TEST_F(SimTest, StateFilesThatAreNotTheUsersOwnAreRefused) {
    const zeftest::TempRoot outsideRoot;
    const std::string outside = outsideRoot.Path();
    const std::string padding(64 * 1024, '#');
    const Plant plants[] = {
        {"the user's own file (accepted)", false,
         [](const std::string& path, const std::string& good, const std::string&) {
             Spit(path, good);
         }},
        {"a FIFO", false,
         [](const std::string& path, const std::string&, const std::string&) {
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         }},
        {"a link to /dev/zero", false,
         [](const std::string& path, const std::string&, const std::string&) {
             ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
         }},
        {"a link to a file of the user's", false,
         [](const std::string& path, const std::string& good, const std::string& dir) {
             ASSERT_EQ(symlink(OutsideFile(dir, good, false).c_str(), path.c_str()), 0);
         }},
        {"a folder", false,
         [](const std::string& path, const std::string&, const std::string&) {
             ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         }},
        {"longer than 64 KiB", false,
         [&](const std::string& path, const std::string& good, const std::string&) {
             Spit(path, good + padding + "\n");
         }},
        {"a link to another user's file", true,
         [](const std::string& path, const std::string& good, const std::string& dir) {
             ASSERT_EQ(symlink(OutsideFile(dir, good, true).c_str(), path.c_str()), 0);
         }},
        {"another user's file", true,
         [](const std::string& path, const std::string& good, const std::string&) {
             Spit(path, kSecret + good);
             ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherGroup), 0);
         }},
    };
    const bool otherUser = NoSecondUser().empty();
    for (const StateTarget& target : StateTargets()) {
        const std::string path = orvasim::Resolve(target.path);
        for (const Plant& plant : plants) {
            SCOPED_TRACE(std::string(target.call) + " with " + target.path + " " + plant.label);
            if (plant.needsOtherUser && !otherUser) {
                continue;  // reported once below
            }
            const std::string good = target.path == kPidFile ? "1\n" : Read(target.path);
            std::filesystem::remove(path);
            plant.make(path, good, outside);
            const ChildOutcome outcome = RunInChild(target.run);
            EXPECT_TRUE(outcome.ended) << "the call hung";
            const bool accepted = std::string(plant.label).find("(accepted)") != std::string::npos;
            EXPECT_EQ(outcome.result, accepted ? target.ok : target.refused);
            EXPECT_LT(outcome.grownKiB, 50 * 1024);
            EXPECT_THAT(FilesHolding(Root(), kSecret, path), ::testing::IsEmpty());
            // Whatever was planted is still what the path names.
            struct stat st;
            EXPECT_EQ(lstat(path.c_str(), &st), 0);
            std::filesystem::remove_all(path);
            Spit(path, good);
            ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        }
    }
    if (!otherUser) {
        GTEST_SKIP() << "cases with another user's files skipped: " << NoSecondUser();
    }
}

// A read takes the file as it is, up to the bound, whatever size the file
// had when last looked at.
TEST_F(SimTest, ReadsAreBoundedButWhole) {
    const std::string head = "use_rsyncd_conf=\"yes\"\n";
    struct Case {
        const char* label;
        std::size_t size;  // of the whole file
        int result;
    };
    const Case cases[] = {
        {"short", head.size(), 3},
        {"one page and more", 4096 + 17, 3},
        {"exactly the bound", 64 * 1024, 3},
        {"one byte past the bound", 64 * 1024 + 1, -1},
        {"back to short", head.size() + 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string text = head;
        text.resize(c.size - 1, '#');
        text += '\n';
        Write(kSettingsFile, text);
        char value[20] = {};
        EXPECT_EQ(OLIBCFileGetKeyValue(kSettingsFile, kRsyncKey, value, sizeof value, 0), c.result);
    }
    // The tail of a long file counts: a key on its last line is found.
    std::string longText(60 * 1024, '#');
    longText += "\nuse_rsyncd_conf=\"tail\"\n";
    Write(kSettingsFile, std::string("# first\n") + longText);
    char value[20] = {};
    EXPECT_EQ(OLIBCFileGetKeyValue(kSettingsFile, kRsyncKey, value, sizeof value, 0), 4);
    EXPECT_STREQ(value, "tail");
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The appliance is created and rewritten for its user alone, and another
// user can neither read its state nor take its locks.
TEST_F(SimTest, FilesAndFoldersAreTheUsersAlone) {
    const zeftest::TempRoot dir;
    const std::string fresh = dir.Path() + "/fresh";
    std::string error;
    ASSERT_TRUE(orvasim::InitRoot(fresh, &error)) << error;
    orvasim::SetRoot(fresh);
    // Rewritten files; a lock file made by the call that takes it, and one
    // that an earlier version left readable by all.
    std::filesystem::remove(fresh + kSettingsLock);
    ASSERT_EQ(chmod((fresh + kStateLock).c_str(), 0644), 0);
    ASSERT_EQ(ORVAUISetZEF(1, 0, 0), 0);
    const ORVAVolumeInfo v1 = VolumeRecord("/volume1");
    ASSERT_EQ(ORVAServiceVolumeRegister("zef", &v1, 0), 0);
    ASSERT_EQ(OLIBCFileLock(kLockFlags, 0), 0);
    ASSERT_EQ(OLIBCFileUnlock(kUnlockFlags), 0);
    struct Case {
        std::string path;
        mode_t mode;
    };
    const Case cases[] = {
        {"", 0700},          {"/etc", 0700},        {"/etc/services", 0700}, {"/var/lib/zef", 0700},
        {"/var/lock", 0700}, {kEngineFile, 0600},   {kServiceMap, 0600},     {kSettingsFile, 0600},
        {kNetBackup, 0600},  {kSettingsLock, 0600}, {kStateLock, 0600},
    };
    const mode_t mask = umask(0);
    umask(mask);
    for (const Case& c : cases) {
        EXPECT_EQ(ModeOf(fresh + c.path), c.mode & ~mask) << c.path;
    }
    orvasim::SetRoot(Root());

    const std::string why = NoSecondUser();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    for (const char* path : {kEngineFile, kSettingsLock, kStateLock}) {
        SCOPED_TRACE(path);
        const zeftest::CommandRun read =
            zeftest::RunCommand(AsOtherUser("cat '" + fresh + path + "' 2>&1"));
        EXPECT_NE(read.status, 0);
        EXPECT_THAT(read.out, ::testing::HasSubstr("Permission denied"));
        const zeftest::CommandRun lock =
            zeftest::RunCommand(AsOtherUser("flock -n '" + fresh + path + "' true 2>&1"));
        EXPECT_NE(lock.status, 0);
        EXPECT_THAT(lock.out, ::testing::HasSubstr("Permission denied"));
    }
}

// Holds a lock file's flock in another process until told to let go.
class LockHolder {
public:
    explicit LockHolder(const std::string& path) {
        int toParent[2];
        if (pipe(toParent) != 0 || pipe(release_) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(release_[1]);  // the parent's closing it is the release
            const int fd = open(path.c_str(), O_RDWR);
            const char held = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            char go = 0;
            const bool ok = write(toParent[1], &held, 1) == 1 && read(release_[0], &go, 1) >= 0;
            _exit(ok ? 0 : 1);
        }
        close(toParent[1]);
        close(release_[0]);
        char held = 0;
        held_ = read(toParent[0], &held, 1) == 1 && held == 'y';
        close(toParent[0]);
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool Held() const { return held_; }
    void Release() {
        if (pid_ > 0) {
            close(release_[1]);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    int release_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool held_ = false;
};

// Every wait for a lock ends: with the lock files held elsewhere for good,
// each call fails once its wait is over, all waiting at the same time; a
// wait the caller leaves open ends too. A lock released meanwhile is taken.
TEST_F(SimTest, LockWaitsEnd) {
    using Clock = std::chrono::steady_clock;
    const ORVAVolumeInfo v1 = VolumeRecord("/volume1");
    struct Case {
        const char* label;
        std::function<int()> call;
        double leastSeconds;  // the call must have waited at least this long
    };
    const Case cases[] = {
        {"settings lock, no wait", [] { return OLIBCFileLock(kLockFlags, 0); }, 0},
        {"settings lock, 1 s", [] { return OLIBCFileLock(kLockFlags, 1); }, 1},
        {"settings lock, open wait", [] { return OLIBCFileLock(kLockFlags, -1); }, 10},
        {"switch", [] { return ORVAUISetZEF(1, 0, 0); }, 2},
        {"register", [&] { return ORVAServiceVolumeRegister("zef", &v1, 0); }, 2},
        {"unregister", [] { return ORVAServiceVolumeUnregister("zef", 0); }, 2},
    };
    const std::string engine = Read(kEngineFile);
    const std::string map = Read(kServiceMap);
    {
        LockHolder settings(orvasim::Resolve(kSettingsLock));
        LockHolder state(orvasim::Resolve(kStateLock));
        ASSERT_TRUE(settings.Held() && state.Held());
        std::vector<int> results(std::size(cases), 0);
        std::vector<double> waited(std::size(cases), 0);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            threads.emplace_back([&, i] {
                const auto start = Clock::now();
                results[i] = cases[i].call();
                waited[i] = std::chrono::duration<double>(Clock::now() - start).count();
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].label);
            EXPECT_EQ(results[i], -1);
            EXPECT_GE(waited[i], cases[i].leastSeconds * 0.95);
        }
        EXPECT_EQ(orvasim::HeldSettingsLocks(), 0);
        EXPECT_EQ(Read(kEngineFile), engine);
        EXPECT_EQ(Read(kServiceMap), map);
    }
    // Released while a change waits: the change goes through.
    LockHolder state(orvasim::Resolve(kStateLock));
    ASSERT_TRUE(state.Held());
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state.Release();
    });
    EXPECT_EQ(ORVAUISetZEF(1, 0, 0), 0);
    releaser.join();
    zef_svr_status status{};
    ASSERT_EQ(zef_svr_get_status(&status), 0);
    EXPECT_EQ(status.enabled, 1);
    zef_svr_put_status(&status);
}

// Writers killed at any moment of a change leave every file whole and no
// temporary file that the next change does not remove.
TEST_F(SimTest, KilledWritersLeaveNoTemporaryFile) {
    constexpr int kKills = 200;
    orvasim::SetJournaling(false);
    const ORVAVolumeInfo v1 = VolumeRecord("/volume1");
    const auto temporaries = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Root())) {
            if (entry.path().filename().string().find(".tmp") != std::string::npos) {
                found.push_back(entry.path().filename());
            }
        }
        return found;
    };
    unsigned seed = 17;
    for (int k = 0; k < kKills; ++k) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i) {
                ORVAUISetZEF(i % 2, 0, 0);
                if (i % 2 == 0) {
                    ORVAServiceVolumeRegister("zef", &v1, 0);
                } else {
                    ORVAServiceVolumeUnregister("zef", 0);
                }
            }
        }
        // Kills land anywhere in the writes, from the first to later ones.
        seed = seed * 1103515245u + 12345u;
        std::this_thread::sleep_for(std::chrono::microseconds(200 + (seed >> 16) % 3000));
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
        // At most the one temporary name of each file ever waits for removal.
        const std::vector<std::string> left = temporaries();
        for (const std::string& name : left) {
            EXPECT_TRUE(name == "server.conf.tmp" || name == "servicemap.list.tmp") << name;
        }
        ASSERT_LE(left.size(), 2u);
    }
    // Every file is whole, and the next change of each leaves nothing behind
    // (a registration that is there already changes nothing: taken out and
    // put back, the map is written at least once).
    zef_svr_status status{};
    EXPECT_EQ(zef_svr_get_status(&status), 0);
    zef_svr_put_status(&status);
    ASSERT_EQ(ORVAUISetZEF(1, 0, 0), 0);
    ASSERT_EQ(ORVAServiceVolumeUnregister("zef", 0), 0);
    ASSERT_EQ(ORVAServiceVolumeRegister("zef", &v1, 0), 0);
    EXPECT_THAT(temporaries(), ::testing::IsEmpty());
    EXPECT_THAT(MapEntries(Read(kServiceMap)), ElementsAre("zef /volume1"));
}

// A root is used only when it is the user's own: whatever somebody else can
// change, or has made, is refused with the folder named and the fix.
TEST(SimRoot, RefusesFoldersThatAreNotTheUsersOwn) {
    const zeftest::TempRoot base;
    const std::string dir = base.Path() + "/case";
    const bool otherUser = NoSecondUser().empty();
    struct Case {
        const char* label;
        bool needsOtherUser;
        std::function<void()> make;  // builds `dir` (or its folder) in a fresh `base`
        std::string checked;         // the folder given to the check
        bool usable;
        std::vector<std::string> told;  // in the problem
    };
    const auto made = [&](mode_t mode) {
        return [&, mode] {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(chmod(dir.c_str(), mode), 0);
        };
    };
    const auto appliance = [&](const char* sub, mode_t mode) {
        return [&, sub, mode] {
            std::string error;
            ASSERT_TRUE(orvasim::InitRoot(dir, &error)) << error;
            ASSERT_EQ(chmod((dir + sub).c_str(), mode), 0);
        };
    };
    const std::string inside = dir + "/root";
    const Case cases[] = {
        {"a fresh appliance", false, appliance("", 0700), dir, true, {}},
        {"mode 0755", false, made(0755), dir, true, {}},
        {"missing, in a folder of the user's", false, [] {}, dir, true, {}},
        {"missing, nothing can be there",
         false,
         [] {},
         base.Path() + "/etc/orvainfo.conf/x",
         true,
         {}},
        {"group-writable", false, made(0770), dir, false, {dir, "chmod go-w '" + dir + "'"}},
        {"writable by anyone", false, made(0757), dir, false, {dir, "mode 0757"}},
        {"sticky and writable by anyone", false, made(01777), dir, false, {dir, "chmod go-w"}},
        {"a link to a folder of the user's",
         false,
         [&] { ASSERT_EQ(symlink(base.Path().c_str(), dir.c_str()), 0); },
         dir,
         false,
         {dir, "not a folder", "--root DIR or ORVA_SIM_ROOT"}},
        {"a file", false, [&] { Spit(dir, ""); }, dir, false, {dir, "not a folder"}},
        {"an appliance folder group-writable",
         false,
         appliance("/var/lib/zef", 0770),
         dir,
         false,
         {dir + "/var/lib/zef", "chmod go-w"}},
        {"an appliance folder a link",
         false,
         [&] {
             std::string error;
             ASSERT_TRUE(orvasim::InitRoot(dir, &error)) << error;
             std::filesystem::rename(dir + "/etc", base.Path() + "/elsewhere");
             ASSERT_EQ(symlink((base.Path() + "/elsewhere").c_str(), (dir + "/etc").c_str()), 0);
         },
         dir,
         false,
         {dir + "/etc", "not a folder"}},
        {"in a folder others can change",
         false,
         [&] {
             made(0777)();
             ASSERT_EQ(mkdir(inside.c_str(), 0700), 0);
         },
         inside,
         false,
         {inside, "lies in " + dir, "mode 0777"}},
        {"missing, in a folder others can change",
         false,
         made(0777),
         inside,
         false,
         {"lies in " + dir}},
        {"in a sticky folder others can write to",
         false,
         [&] {
             made(01777)();
             ASSERT_EQ(mkdir(inside.c_str(), 0700), 0);
         },
         inside,
         true,
         {}},
        {"through a link of the user's, as /home to /data/home",
         false,
         [&] {
             ASSERT_EQ(mkdir((base.Path() + "/elsewhere").c_str(), 0755), 0);
             ASSERT_EQ(mkdir((base.Path() + "/elsewhere/root").c_str(), 0700), 0);
             ASSERT_EQ(symlink((base.Path() + "/elsewhere").c_str(), dir.c_str()), 0);
         },
         inside,
         true,
         {}},
        {"missing, through a link of the user's",
         false,
         [&] {
             ASSERT_EQ(mkdir((base.Path() + "/elsewhere").c_str(), 0755), 0);
             ASSERT_EQ(symlink("elsewhere", dir.c_str()), 0);
         },
         inside,
         true,
         {}},
        {"through links that loop",
         false,
         [&] { ASSERT_EQ(symlink("case", dir.c_str()), 0); },
         inside,
         false,
         {inside, "symbolic links"}},
        {"through another user's folder in a sticky folder, by its link to the user's own",
         true,
         [&] {
             made(01777)();
             std::string error;
             ASSERT_TRUE(orvasim::InitRoot(base.Path() + "/elsewhere/orva-sim", &error)) << error;
             const std::string theirs = dir + "/D";
             ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
             ASSERT_EQ(chmod(theirs.c_str(), 0777), 0);
             ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherGroup), 0);
             const std::string link = theirs + "/sub";
             ASSERT_EQ(symlink((base.Path() + "/elsewhere").c_str(), link.c_str()), 0);
             ASSERT_EQ(lchown(link.c_str(), kOtherUser, kOtherGroup), 0);
         },
         dir + "/D/sub/orva-sim",
         false,
         {"lies in " + dir + "/D,", "owner 65534"}},
        {"through another user's link in a sticky folder",
         true,
         [&] {
             made(01777)();
             std::string error;
             ASSERT_TRUE(orvasim::InitRoot(base.Path() + "/elsewhere/orva-sim", &error)) << error;
             const std::string link = dir + "/sub";
             ASSERT_EQ(symlink((base.Path() + "/elsewhere").c_str(), link.c_str()), 0);
             ASSERT_EQ(lchown(link.c_str(), kOtherUser, kOtherGroup), 0);
         },
         dir + "/sub/orva-sim",
         false,
         {"through the link " + dir + "/sub,", "belongs to user 65534"}},
        {"another user's",
         true,
         [&] {
             made(0700)();
             ASSERT_EQ(chown(dir.c_str(), kOtherUser, kOtherGroup), 0);
         },
         dir,
         false,
         {dir, "belongs to user 65534", "have it removed"}},
        {"in another user's folder",
         true,
         [&] {
             made(0755)();
             ASSERT_EQ(mkdir(inside.c_str(), 0700), 0);
             ASSERT_EQ(chown(dir.c_str(), kOtherUser, kOtherGroup), 0);
         },
         inside,
         false,
         {"lies in " + dir, "owner 65534"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needsOtherUser && !otherUser) {
            continue;
        }
        c.make();
        std::string problem;
        EXPECT_EQ(orvasim::CheckRoot(c.checked, &problem), c.usable) << problem;
        for (const std::string& s : c.told) {
            EXPECT_THAT(problem, ::testing::HasSubstr(s));
        }
        // An appliance is made only where the check lets it.
        if (!c.usable) {
            std::error_code looped;  // a loop of links holds nothing
            const bool had = std::filesystem::exists(c.checked + kEngineFile, looped);
            std::string error;
            EXPECT_FALSE(orvasim::InitRoot(c.checked, &error));
            EXPECT_EQ(std::filesystem::exists(c.checked + kEngineFile, looped), had);
        }
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(base.Path() + "/elsewhere");
    }
    if (!otherUser) {
        GTEST_SKIP() << "cases with another user's folders skipped: " << NoSecondUser();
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

// Both programs refuse a root that is not the user's own, however it was
// named, before reading anything from it: status 2 and the problem.
TEST_F(SimTest, ProgramsRefuseARootThatIsNotTheUsersOwn) {
    const std::string shared = Root() + "/shared";
    std::string error;
    ASSERT_TRUE(orvasim::InitRoot(shared, &error)) << error;
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    struct Case {
        const char* label;
        std::string command;
    };
    const std::string tool = "'" ZEF_SIM_TOOL_PATH "'";
    const std::string host = "'" ZEF_HOST_PATH "'";
    const Case cases[] = {
        {"tool, from the environment", "ORVA_SIM_ROOT='" + shared + "' " + tool + " show"},
        {"tool, --root", tool + " --root '" + shared + "' root"},
        {"tool, show DIR", tool + " show '" + shared + "'"},
        {"tool, init DIR", tool + " init '" + shared + "'"},
        {"host, from the environment",
         "ORVA_SIM_ROOT='" + shared + "' " + host + " ORVA.ZEF.Server 1 set enable=true"},
        {"host, --root", host + " --root '" + shared + "' ORVA.ZEF.Server 1 get"},
        {"host serving", host + " --root '" + shared + "' --serve --port 0"},
    };
    const std::string engine = Slurp(shared + kEngineFile);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const zeftest::CommandRun run = zeftest::RunCommand(c.command + " 2>&1 </dev/null");
        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_THAT(run.out, ::testing::HasSubstr(shared + " can be changed by others"));
        EXPECT_THAT(run.out, ::testing::HasSubstr("chmod go-w"));
    }
    EXPECT_EQ(Slurp(shared + kEngineFile), engine);
    // Made the user's alone, it serves.
    ASSERT_EQ(chmod(shared.c_str(), 0700), 0);
    EXPECT_EQ(zeftest::RunCommand(host + " --root '" + shared + "' ORVA.ZEF.Server 1 get").status,
              0);
}

// Without a home the root is the folder /tmp/orva-sim-UID. Run in a /tmp of
// its own (a mount namespace) so that the machine's /tmp is left alone.
TEST(SimRoot, FallbackUnderTmpIsMadeOrRefused) {
    const std::string why = NoSecondUser();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    if (zeftest::RunCommand("unshare --mount sh -c 'mount -t tmpfs tmpfs /tmp' 2>&1").status != 0) {
        GTEST_SKIP() << "no private /tmp to plant in (unshare --mount, mount -t tmpfs)";
    }
    const std::string fallback = "/tmp/orva-sim-" + std::to_string(getuid());
    struct Case {
        const char* label;
        std::string plant;  // shell commands run in the private /tmp first
        int toolStatus;
        int hostStatus;  // an empty appliance answers the set with an error
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"missing: made the user's alone", "", 0, 1, {"drwx------ 0 " + fallback}},
        {"planted by another user",
         AsOtherUser("mkdir -m 0777 " + fallback) + " && " +
             AsOtherUser("ln -s /etc/shadow " + fallback + "/server.conf"),
         2,
         2,
         {fallback + " belongs to user 65534", "have it removed"}},
        {"planted as a link",
         "mkdir /tmp/real && ln -s /tmp/real " + fallback,
         2,
         2,
         {fallback + " is not a folder"}},
        {"left writable by others",
         "mkdir -m 0777 " + fallback,
         2,
         2,
         {fallback + " can be changed by others"}},
    };
    const std::string tool = "'" ZEF_SIM_TOOL_PATH "'";
    const std::string host = "'" ZEF_HOST_PATH "'";
    const zeftest::TempRoot scripts;
    const std::string script = scripts.Path() + "/in-private-tmp.sh";
    // The private /tmp is a tmpfs mounted beside the real one and then put in
    // its place; programs built under /tmp are bound into it where they were.
    const std::string privateTmp = scripts.Path() + "/private-tmp";
    const std::string build =
        std::filesystem::path(ZEF_HOST_PATH).parent_path().parent_path().string();
    std::string mount = "mkdir -p '" + privateTmp + "' && mount -t tmpfs -o mode=1777 tmpfs '" +
                        privateTmp + "' || exit 9\n";
    if (build.rfind("/tmp/", 0) == 0) {
        const std::string inside = privateTmp + build.substr(4);
        mount += "mkdir -p '" + inside + "' && mount --bind '" + build + "' '" + inside +
                 "' || exit 9\n";
    }
    mount += "mount --rbind '" + privateTmp + "' /tmp || exit 9\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::pair<std::string, int> programs[] = {
            {tool + " root", c.toolStatus},
            {host + " ORVA.ZEF.Server 1 set enable=true", c.hostStatus},
        };
        for (const auto& [program, status] : programs) {
            SCOPED_TRACE(program);
            Spit(script, mount + c.plant + "\nenv -u HOME -u XDG_STATE_HOME -u ORVA_SIM_ROOT " +
                             program + " 2>&1\necho \"status $?\"\nstat -c '%A %u %n' " + fallback +
                             "\nls -A " + fallback + "/ 2>&1\n");
            const zeftest::CommandRun run =
                zeftest::RunCommand("unshare --mount sh '" + script + "' 2>&1");
            EXPECT_THAT(run.out, ::testing::HasSubstr("status " + std::to_string(status)))
                << run.out;
            for (const std::string& s : c.shown) {
                EXPECT_THAT(run.out, ::testing::HasSubstr(s));
            }
            // Nothing of the user's went into a refused folder.
            if (status == 2) {
                EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr("var")));
            }
        }
    }
}

// ---- links beneath the root ------------------------------------------------------------

// The kernel's openat2, or the walk of one name at a time where it has none.
struct OpenMode {
    const char* label;
    bool walk;
};
constexpr OpenMode kOpenModes[] = {{"openat2", false}, {"walk without openat2", true}};

// Sets how files are opened for as long as it lives.
class OpenModeGuard {
public:
    explicit OpenModeGuard(const OpenMode& mode) { gNoOpenat2.store(mode.walk); }
    ~OpenModeGuard() { gNoOpenat2.store(false); }
    OpenModeGuard(const OpenModeGuard&) = delete;
    OpenModeGuard& operator=(const OpenModeGuard&) = delete;
};

// Every regular file under `dir` with its text: what a call may have changed.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.symlink_status().type() == std::filesystem::file_type::regular) {
            files[entry.path().string().substr(dir.size())] = Slurp(entry.path());
        }
    }
    return files;
}

// The folders on the way to an appliance path and the path itself:
// "/var", "/var/lib", ... "/var/lib/zef/server.conf".
std::vector<std::string> Prefixes(const std::string& path) {
    std::vector<std::string> out;
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        out.push_back(path.substr(0, slash));
        if (slash == std::string::npos) {
            return out;
        }
    }
}

// Log lines that name `link` as a link.
std::vector<std::string> LinkLines(const std::string& link) {
    std::vector<std::string> found;
    for (const zeftest::LogLine& line : zeftest::LogLines()) {
        if (line.text.find(link + " is a symbolic link") != std::string::npos) {
            found.push_back(line.text);
        }
    }
    return found;
}

// Another appliance of the user's, which a link beneath a root could lead
// to; its state marked so that a read of it shows.
struct OtherAppliance {
    zeftest::TempRoot root;
    OtherAppliance() {
        root.Write(kEngineFile, "enabled=\"7\"\nactivity=\"1\"\nsupport=\"MARKED\"\n");
        root.Write(kSettingsFile, "use_rsyncd_conf=\"marked\"\n");
    }
};

// Replaces what `appliancePath` names under `root` with a link to the same
// path in `other`.
void PlantLink(const std::string& root, const std::string& appliancePath,
               const std::string& other) {
    std::filesystem::remove_all(root + appliancePath);
    ASSERT_EQ(symlink((other + appliancePath).c_str(), (root + appliancePath).c_str()), 0);
}

// Each call that reaches a file beneath the root, with what it gives on the
// root's own file and when it is refused.
struct LinkTarget {
    const char* call;
    const char* path;
    std::function<int()> run;
    int ok;
    int refused;
};

std::vector<LinkTarget> LinkTargets() {
    const ORVAVolumeInfo v1 = VolumeRecord("/volume1");
    return {
        {"zef_svr_get_status", kEngineFile,
         [] {
             zef_svr_status status{};
             const int rc = zef_svr_get_status(&status);
             zef_svr_put_status(&status);
             return rc;
         },
         0, -1},
        {"OLIBCFileGetKeyValue", kSettingsFile,
         [] {
             char value[20] = {};
             return OLIBCFileGetKeyValue(kSettingsFile, kRsyncKey, value, sizeof value, 0);
         },
         2, -1},
        {"OLIBCSupportGet", kSupportFile, [] { return OLIBCSupportGet("support_usb_volume"); }, 1,
         0},
        {"OLIBCProcAliveByPidFile", kPidFile, [] { return OLIBCProcAliveByPidFile(kPidFile); }, 1,
         0},
        {"ORVAServiceSettingGet", kNetBackup,
         [] {
             ORVAServiceSetting setting{};
             return ORVAServiceSettingGet(3, &setting);
         },
         1, -1},
        {"VolumePathParseEx", kVolumes,
         [] {
             ORVAVolumeInfo volume{};
             return VolumePathParseEx("/volume1", &volume);
         },
         0, -1},
        {"ORVAUISetZEF", kEngineFile, [] { return ORVAUISetZEF(0, 0, 0); }, 0, -1},
        {"ORVAServiceVolumeRegister", kServiceMap,
         [v1] { return ORVAServiceVolumeRegister("zef", &v1, 0); }, 0, -1},
        {"ORVAServiceVolumeUnregister", kServiceMap,
         [] { return ORVAServiceVolumeUnregister("zef", 0); }, 0, -1},
        {"OLIBCFileLock", kSettingsLock,
         [] {
             const int rc = OLIBCFileLock(kLockFlags, 0);
             if (rc == 0) {
                 OLIBCFileUnlock(kUnlockFlags);
             }
             return rc;
         },
         0, -1},
        {"ORVAUISetZEF, its state lock", kStateLock, [] { return ORVAUISetZEF(1, 0, 0); }, 0, -1},
    };
}

// A link planted at any depth beneath the root in use, as a folder on the
// way or as the file itself, is never followed: the call fails as it would on a
// missing file, the other appliance is neither read nor changed, and one
// log line names the link.
TEST_F(SimTest, NoCallFollowsALinkBeneathTheRoot) {
    orvasim::SetJournaling(false);
    for (const OpenMode& mode : kOpenModes) {
        const OpenModeGuard guard(mode);
        gOpenat2Calls = 0;
        for (const LinkTarget& target : LinkTargets()) {
            {
                SCOPED_TRACE(std::string(mode.label) + ", " + target.call + ", no link");
                const zeftest::TempRoot own;
                orvasim::SetRoot(own.Path());
                EXPECT_EQ(target.run(), target.ok);
            }
            for (const std::string& link : Prefixes(target.path)) {
                for (const bool movedAside : {false, true}) {
                    SCOPED_TRACE(
                        std::string(mode.label) + ", " + target.call + ", a link at " + link +
                        (movedAside ? " to the folder moved aside" : " to another appliance"));
                    // Planted once the root is in use: a link in an appliance
                    // folder's place at that time refuses the whole root.
                    const zeftest::TempRoot planted;
                    const OtherAppliance other;
                    const zeftest::TempRoot aside;
                    orvasim::SetRoot(planted.Path());
                    // Read once before, so that the thread keeps the file's descriptor.
                    EXPECT_EQ(target.run(), target.ok);
                    // The link leads to the other appliance, or to the very
                    // file or folder that was there, moved out of the root.
                    const std::string away = aside.Path() + "/moved";
                    if (movedAside) {
                        std::filesystem::rename(planted.Path() + link, away);
                        ASSERT_EQ(symlink(away.c_str(), (planted.Path() + link).c_str()), 0);
                    } else {
                        PlantLink(planted.Path(), link, other.root.Path());
                    }
                    const auto before = Snapshot(other.root.Path());
                    const auto beforeAside = Snapshot(aside.Path());
                    zeftest::ClearLog();
                    EXPECT_EQ(target.run(), target.refused);
                    EXPECT_EQ(Snapshot(other.root.Path()), before);
                    EXPECT_EQ(Snapshot(aside.Path()), beforeAside);
                    EXPECT_EQ(LinkLines(std::filesystem::canonical(planted.Path()).string() + link)
                                  .size(),
                              1u);
                    EXPECT_EQ(zeftest::LogLines().size(), 1u);
                }
            }
        }
        EXPECT_GT(gOpenat2Calls.load(), 0) << "the kernel call's double was not in place";
    }
    orvasim::SetRoot(Root());
}

// `orva-sim init` and `show` take a link beneath the root as the stand-ins
// do, and neither reads nor changes the other appliance: a link in an
// appliance folder's place refuses the root at the start (status 2, the
// folder named); a link in a file's place makes init fail (status 1) and
// show report the file unreadable, each naming the link on stderr.
TEST_F(SimTest, InitAndShowFollowNoLinkBeneathTheRoot) {
    const std::string files[] = {kEngineFile, kNetBackup};
    for (const std::string& file : files) {
        for (const std::string& link : Prefixes(file)) {
            SCOPED_TRACE("a link at " + link);
            const bool folder = link != file;
            const zeftest::TempRoot planted;
            const OtherAppliance other;
            PlantLink(planted.Path(), link, other.root.Path());
            // What init would make through the link, were it followed.
            std::filesystem::remove(other.root.Path() + file);
            const auto before = Snapshot(other.root.Path());
            const std::string linkPath = std::filesystem::canonical(planted.Path()).string() + link;
            const std::string told =
                folder ? linkPath + " is not a folder" : linkPath + " is a symbolic link";

            zeftest::ClearLog();
            std::string error;
            EXPECT_FALSE(orvasim::InitRoot(planted.Path(), &error));
            EXPECT_THAT(error, ::testing::HasSubstr(folder ? told : "symbolic link"));
            EXPECT_EQ(LinkLines(linkPath).size(), folder ? 0u : 1u);
            const zeftest::CommandRun init = RunTool(planted.Path(), "", "init");
            EXPECT_EQ(init.status, folder ? 2 : 1) << init.out;
            EXPECT_THAT(init.out, ::testing::HasSubstr(told));
            EXPECT_EQ(Snapshot(other.root.Path()), before);

            other.root.Write(file, file == kEngineFile ? "enabled=\"7\"\nactivity=\"1\"\n"
                                                       : "volume=\"/marked\"\n");
            const zeftest::CommandRun show = RunTool(planted.Path(), "", "show");
            EXPECT_EQ(show.status, folder ? 2 : 0) << show.out;
            EXPECT_THAT(show.out, ::testing::HasSubstr(told));
            if (!folder) {
                EXPECT_THAT(show.out, ::testing::HasSubstr(file + " missing or unreadable"));
            }
            EXPECT_THAT(show.out, ::testing::Not(::testing::HasSubstr("enabled=7")));
            EXPECT_THAT(show.out, ::testing::Not(::testing::HasSubstr("marked")));
        }
    }
}

// A root set while missing is made at once, the user's alone, and used
// through the folder then opened: another user who comes later can neither
// take its place nor plant links in it, and links the user plants lead
// nowhere. The other appliance is never read or changed.
TEST_F(SimTest, AMissingRootIsTheUsersFromTheStart) {
    const zeftest::TempRoot base;
    // Like /tmp: anyone may make folders here, only their owner move them.
    const std::string shared = base.Path() + "/shared";
    ASSERT_EQ(chmod(base.Path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string root = shared + "/A";
    const OtherAppliance other;
    const auto before = Snapshot(other.root.Path());

    orvasim::SetRoot(root);
    struct stat st {};
    ASSERT_EQ(lstat(root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0700 & ~mask);
    std::string seen;
    std::string problem;
    EXPECT_TRUE(orvasim::CheckedRoot(&seen, &problem)) << problem;
    EXPECT_EQ(seen, root);
    // Empty, so every call fails, as on the appliance with no state.
    zef_svr_status status{};
    EXPECT_EQ(zef_svr_get_status(&status), -1);
    zef_svr_put_status(&status);

    if (NoSecondUser().empty()) {
        const std::string links = "ln -s '" + other.root.Path() + "/var' '" + root +
                                  "/var'; ln -s '" + other.root.Path() + "/etc' '" + root + "/etc'";
        const zeftest::CommandRun planted =
            zeftest::RunCommand(AsOtherUser("sh -c \"mkdir '" + root + "'; " + links + "\" 2>&1"));
        EXPECT_THAT(planted.out, ::testing::HasSubstr("File exists"));
        EXPECT_THAT(planted.out, ::testing::HasSubstr("Permission denied"));
    }
    // The user's own links, as the issue's other user would have made them.
    for (const char* folder : {"/var", "/etc"}) {
        ASSERT_EQ(symlink((other.root.Path() + folder).c_str(), (root + folder).c_str()), 0);
    }
    EXPECT_EQ(zef_svr_get_status(&status), -1);
    zef_svr_put_status(&status);
    EXPECT_EQ(ORVAUISetZEF(0, 0, 0), -1);
    char value[20] = {};
    EXPECT_EQ(OLIBCFileGetKeyValue(kSettingsFile, kRsyncKey, value, sizeof value, 0), -1);
    EXPECT_EQ(Snapshot(other.root.Path()), before);

    // A host started on the root as it is now refuses it at once.
    const zeftest::CommandRun set = zeftest::RunCommand(
        "'" ZEF_HOST_PATH "' --root '" + root + "' ORVA.ZEF.Server 1 set enable=false 2>&1");
    EXPECT_EQ(set.status, 2) << set.out;
    EXPECT_THAT(set.out, ::testing::HasSubstr(root + "/etc is not a folder"));
    EXPECT_EQ(Snapshot(other.root.Path()), before);
    orvasim::SetRoot(Root());
}

// Another user makes a folder of theirs, open to all, in a shared sticky
// folder (as /tmp), holding a link to a folder of the operator's own that
// has an appliance: a root named through it is refused by the stand-ins,
// the host and the tool, naming that folder and its owner, and the
// operator's appliance is neither read nor changed. The same appliance
// named through a link of the operator's own serves.
TEST_F(SimTest, ARootNamedThroughAnotherUsersFolderIsRefused) {
    if (!NoSecondUser().empty()) {
        GTEST_SKIP() << NoSecondUser();
    }
    const zeftest::TempRoot base;
    ASSERT_EQ(chmod(base.Path().c_str(), 0755), 0);
    const std::string shared = base.Path() + "/S";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string own = base.Path() + "/own";
    std::string error;
    ASSERT_TRUE(orvasim::InitRoot(own + "/orva-sim", &error)) << error;
    Spit(own + "/orva-sim" + kEngineFile, "enabled=\"1\"\nactivity=\"0\"\nsupport=\"MARKED\"\n");
    const zeftest::CommandRun planted =
        zeftest::RunCommand(AsOtherUser("sh -c \"mkdir -m 777 '" + shared + "/D' && ln -s '" + own +
                                        "' '" + shared + "/D/sub'\" 2>&1"));
    ASSERT_EQ(planted.status, 0) << planted.out;
    const std::string root = shared + "/D/sub/orva-sim";
    const std::string theirs = "lies in " + shared + "/D,";
    const auto before = Snapshot(own);

    orvasim::SetRoot(root);
    std::string seen;
    std::string problem;
    EXPECT_FALSE(orvasim::CheckedRoot(&seen, &problem));
    EXPECT_THAT(problem, ::testing::HasSubstr(theirs));
    EXPECT_THAT(problem, ::testing::HasSubstr("owner 65534"));
    EXPECT_EQ(ORVAUISetZEF(0, 0, 0), -1);
    zef_svr_status status{};
    EXPECT_EQ(zef_svr_get_status(&status), -1);
    zef_svr_put_status(&status);
    orvasim::SetRoot(Root());

    const std::string tool = "'" ZEF_SIM_TOOL_PATH "'";
    const std::string host = "'" ZEF_HOST_PATH "'";
    const std::string named = "'" + root + "'";
    const std::string commands[] = {
        host + " --root " + named + " ORVA.ZEF.Server 1 get",
        host + " --root " + named + " ORVA.ZEF.Server 1 set enable=false",
        // Bounded: a host that took the root would serve until stopped.
        "timeout 10 " + host + " --root " + named + " --serve --port 0",
        "ORVA_SIM_ROOT=" + named + " " + host + " ORVA.ZEF.Server 1 set enable=false",
        tool + " --root " + named + " show",
        "ORVA_SIM_ROOT=" + named + " " + tool + " show",
        tool + " init " + named,
        tool + " show " + named,
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const zeftest::CommandRun run = zeftest::RunCommand(command + " 2>&1 </dev/null");
        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_THAT(run.out, ::testing::HasSubstr(theirs));
        EXPECT_THAT(run.out, ::testing::HasSubstr("owner 65534"));
        EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr("MARKED")));
    }
    EXPECT_EQ(Snapshot(own), before);

    // The operator's own link to the same appliance is followed.
    const std::string mine = base.Path() + "/mine";
    ASSERT_EQ(symlink(own.c_str(), mine.c_str()), 0);
    const zeftest::CommandRun get =
        zeftest::RunCommand(host + " --root '" + mine + "/orva-sim' ORVA.ZEF.Server 1 get 2>&1");
    EXPECT_EQ(get.status, 0) << get.out;
    EXPECT_THAT(get.out, ::testing::HasSubstr("\"enable\":true"));
    const zeftest::CommandRun show =
        zeftest::RunCommand(tool + " --root '" + mine + "/orva-sim' show 2>&1");
    EXPECT_EQ(show.status, 0) << show.out;
    EXPECT_THAT(show.out, ::testing::HasSubstr("MARKED"));
}

// The root is the folder that was opened: moved away and replaced by a folder
// with links after it was set, it is still the one read and written.
TEST_F(SimTest, ARootReplacedAfterItWasSetIsNotFollowed) {
    const OtherAppliance other;
    const auto before = Snapshot(other.root.Path());
    const std::string moved = Root() + ".moved";
    Write(kEngineFile, "enabled=\"1\"\nactivity=\"0\"\n");
    std::filesystem::rename(Root(), moved);
    ASSERT_EQ(mkdir(Root().c_str(), 0700), 0);
    ASSERT_EQ(symlink((other.root.Path() + "/var").c_str(), (Root() + "/var").c_str()), 0);
    zef_svr_status status{};
    EXPECT_EQ(zef_svr_get_status(&status), 0);
    EXPECT_EQ(status.enabled, 1);
    zef_svr_put_status(&status);
    EXPECT_EQ(ORVAUISetZEF(0, 0, 0), 0);
    EXPECT_THAT(Slurp(moved + kEngineFile), ::testing::HasSubstr("enabled=\"0\""));
    EXPECT_EQ(Snapshot(other.root.Path()), before);
    std::filesystem::remove_all(moved);
}

// A root that cannot be used is refused once, when it is set: every call on
// it fails (nothing is read or made there), and CheckedRoot names the
// folder and the fix.
TEST_F(SimTest, ARefusedRootFailsEveryCall) {
    const std::string shared = Root() + "/shared";
    std::string error;
    ASSERT_TRUE(orvasim::InitRoot(shared, &error)) << error;
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    orvasim::SetRoot(shared);
    std::string root;
    std::string problem;
    EXPECT_FALSE(orvasim::CheckedRoot(&root, &problem));
    EXPECT_EQ(root, shared);
    EXPECT_THAT(problem, ::testing::HasSubstr(shared + " can be changed by others"));
    EXPECT_THAT(problem, ::testing::HasSubstr("chmod go-w"));
    const auto before = Snapshot(shared);
    for (const LinkTarget& target : LinkTargets()) {
        EXPECT_EQ(target.run(), target.refused) << target.call;
    }
    EXPECT_EQ(Snapshot(shared), before);
    // Made the user's alone and set again, it serves.
    ASSERT_EQ(chmod(shared.c_str(), 0700), 0);
    orvasim::SetRoot(shared);
    EXPECT_TRUE(orvasim::CheckedRoot(&root, &problem)) << problem;
    zef_svr_status status{};
    EXPECT_EQ(zef_svr_get_status(&status), 0);
    zef_svr_put_status(&status);
    orvasim::SetRoot(Root());
}

// Where the file system has no unnamed files, and where the kernel has no
// openat2, every change is still whole and leaves no temporary file, and
// init makes the whole appliance.
TEST_F(SimTest, ChangesWithoutUnnamedFilesOrOpenat2) {
    const ORVAVolumeInfo v1 = VolumeRecord("/volume1");
    for (const bool unnamed : {true, false}) {
        for (const OpenMode& mode : kOpenModes) {
            SCOPED_TRACE(std::string(mode.label) +
                         (unnamed ? ", unnamed files" : ", no unnamed files"));
            const OpenModeGuard guard(mode);
            gNoUnnamedFiles.store(!unnamed);
            gUnnamedCalls = 0;
            const zeftest::TempRoot dir;
            const std::string fresh = dir.Path() + "/fresh";
            std::string error;
            ASSERT_TRUE(orvasim::InitRoot(fresh, &error)) << error;
            orvasim::SetRoot(fresh);
            EXPECT_EQ(ORVAUISetZEF(1, 0, 0), 0);
            EXPECT_EQ(ORVAServiceVolumeRegister("zef", &v1, 0), 0);
            zef_svr_status status{};
            EXPECT_EQ(zef_svr_get_status(&status), 0);
            EXPECT_EQ(status.enabled, 1);
            zef_svr_put_status(&status);
            EXPECT_THAT(MapEntries(Slurp(fresh + kServiceMap)), ElementsAre("zef /volume1"));
            EXPECT_GT(gUnnamedCalls.load(), 0) << "the unnamed files' double was not in place";
            for (const auto& [path, text] : Snapshot(fresh)) {
                EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
            }
            gNoUnnamedFiles.store(false);
        }
    }
    orvasim::SetRoot(Root());
}

// Runs `call` in a child with a mount namespace of its own, after
// `prepare` (which may mount there) gave 0; the child's result, or
// kNoNamespace when the namespace could not be had.
constexpr int kNoNamespace = 1000;

ChildOutcome InOwnMountNamespace(const std::function<int()>& prepare,
                                 const std::function<int()>& call) {
    return RunInChild([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return kNoNamespace;
        }
        const int prepared = prepare();
        return prepared != 0 ? prepared : call();
    });
}

// A write whose last step, the rename over the file, fails (a file mounted
// over the state file makes it EBUSY) fails the call and leaves no
// temporary file, whether the new text was an unnamed file linked in or a
// named one.
TEST_F(SimTest, AWriteWhoseRenameFailsFailsAndLeavesNothing) {
    orvasim::SetJournaling(false);
    const ORVAVolumeInfo v1 = VolumeRecord("/volume1");
    struct Case {
        const char* call;
        const char* file;
        std::function<int()> run;
    };
    const Case cases[] = {
        {"ORVAUISetZEF", kEngineFile, [] { return ORVAUISetZEF(1, 0, 0); }},
        {"ORVAServiceVolumeRegister", kServiceMap,
         [v1] { return ORVAServiceVolumeRegister("zef", &v1, 0); }},
    };
    const std::string over = Root() + "/over";
    for (const bool unnamed : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.call) +
                         (unnamed ? ", unnamed files" : ", no unnamed files"));
            gNoUnnamedFiles.store(!unnamed);
            const std::string file = Root() + c.file;
            const std::string text = Slurp(file);
            Spit(over, text);
            const ChildOutcome outcome = InOwnMountNamespace(
                [&] {
                    return mount(over.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0
                               ? 0
                               : kNoNamespace;
                },
                c.run);
            gNoUnnamedFiles.store(false);
            ASSERT_TRUE(outcome.ended);
            if (outcome.result == kNoNamespace) {
                GTEST_SKIP() << "no mount namespace of the test's own to be had";
            }
            EXPECT_EQ(outcome.result, -1);
            EXPECT_EQ(Slurp(file), text);
            for (const auto& [path, unused] : Snapshot(Root())) {
                EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
            }
        }
    }
}

// Where unnamed files cannot be linked in (no /proc, and a user without the
// privilege to link a descriptor), a write writes its temporary file by
// name instead, and succeeds.
TEST_F(SimTest, WritesWithoutProcLinkANamedFile) {
    if (!NoSecondUser().empty()) {
        GTEST_SKIP() << NoSecondUser();
    }
    orvasim::SetJournaling(false);
    const zeftest::TempRoot dir;
    const std::string theirs = dir.Path() + "/theirs";
    std::string error;
    ASSERT_TRUE(orvasim::InitRoot(theirs, &error)) << error;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(theirs)) {
        ASSERT_EQ(lchown(entry.path().c_str(), kOtherUser, kOtherGroup), 0);
    }
    ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherGroup), 0);
    const ORVAVolumeInfo v1 = VolumeRecord("/volume1");
    constexpr int kProcStillThere = 1001;
    constexpr int kNotThem = 1002;
    gUnnamedCalls = 0;
    const ChildOutcome outcome = InOwnMountNamespace(
        [] {
            if (umount2("/proc", MNT_DETACH) != 0 && errno != EINVAL) {
                return kNoNamespace;
            }
            if (access("/proc/self/fd", F_OK) == 0) {
                return kProcStillThere;
            }
            return setgroups(0, nullptr) == 0 &&
                           setresgid(kOtherGroup, kOtherGroup, kOtherGroup) == 0 &&
                           setresuid(kOtherUser, kOtherUser, kOtherUser) == 0
                       ? 0
                       : kNotThem;
        },
        [&] {
            gUnnamedOpenerChanges.store(true);
            orvasim::SetRoot(theirs);
            const int set = ORVAUISetZEF(1, 0, 0);
            const int registered = ORVAServiceVolumeRegister("zef", &v1, 0);
            // Both 0 when both were written; the unnamed file was tried.
            return set * 10 + registered + (gUnnamedCalls.load() > 0 ? 0 : 100);
        });
    ASSERT_TRUE(outcome.ended);
    if (outcome.result == kNoNamespace) {
        GTEST_SKIP() << "no mount namespace of the test's own to be had";
    }
    EXPECT_EQ(outcome.result, 0);
    EXPECT_THAT(Slurp(theirs + kEngineFile), ::testing::HasSubstr("enabled=\"1\""));
    EXPECT_THAT(MapEntries(Slurp(theirs + kServiceMap)), ElementsAre("zef /volume1"));
    for (const auto& [path, unused] : Snapshot(theirs)) {
        EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
    }
}

// Only a user who is not root is kept out by a folder's mode, so a thread
// of the test's own takes the other user's credentials (the raw calls
// change the calling thread's alone) and reads that user's appliance while
// it closes and opens the folders on the way, as the owner may.
TEST_F(SimTest, AFolderClosedToItsOwnerShowsInTheNextRead) {
    if (!NoSecondUser().empty()) {
        GTEST_SKIP() << NoSecondUser();
    }
    namespace fs = std::filesystem;
    orvasim::SetJournaling(false);
    const zeftest::TempRoot dir;
    const std::string theirs = dir.Path() + "/theirs";
    std::string error;
    ASSERT_TRUE(orvasim::InitRoot(theirs, &error)) << error;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    for (const auto& entry : fs::recursive_directory_iterator(theirs)) {
        ASSERT_EQ(lchown(entry.path().c_str(), kOtherUser, kOtherGroup), 0);
    }
    ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherGroup), 0);
    const std::string folder = fs::path(theirs + kEngineFile).parent_path();
    const std::string above = fs::path(folder).parent_path();
    std::vector<std::string> seen;
    std::thread([&] {
        if (syscall(SYS_setresgid, kOtherGroup, kOtherGroup, kOtherGroup) != 0 ||
            syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) != 0) {
            seen.push_back(std::string("no credentials of the other user: ") + strerror(errno));
            return;
        }
        orvasim::SetRoot(theirs);
        const auto read = [&](const char* label) {
            zef_svr_status status{};
            seen.push_back(std::string(label) + ": " + std::to_string(zef_svr_get_status(&status)));
            zef_svr_put_status(&status);
        };
        const auto mode = [&](const std::string& path, mode_t to) {
            if (chmod(path.c_str(), to) != 0) {
                seen.push_back("chmod " + path + ": " + strerror(errno));
            }
        };
        read("first");
        read("again");
        mode(folder, 0);
        read("its folder closed");
        mode(folder, 0700);
        read("opened");
        mode(above, 0);
        read("the folder above closed");
        mode(above, 0700);
        read("opened");
        mode(theirs, 0);
        read("the root closed");
        mode(theirs, 0700);
        read("opened");
    }).join();
    EXPECT_THAT(seen, ElementsAre("first: 0", "again: 0", "its folder closed: -1", "opened: 0",
                                  "the folder above closed: -1", "opened: 0", "the root closed: -1",
                                  "opened: 0"));
}

// Paths around the longest one the kernel takes are refused whole, none
// written past the end of where it is made relative to the root (the
// sanitizers see a byte too many).
TEST_F(SimTest, KeyFilePathsAtTheLengthLimitAreRefused) {
    for (const std::size_t length :
         {std::size_t{PATH_MAX - 1}, std::size_t{PATH_MAX}, std::size_t{PATH_MAX + 1}}) {
        SCOPED_TRACE(length);
        std::string path;
        while (path.size() < length) {
            path += "/" + std::string(std::min<std::size_t>(200, length - path.size() - 1), 'k');
        }
        ASSERT_EQ(path.size(), length);
        char value[20] = {};
        EXPECT_EQ(OLIBCFileGetKeyValue(path.c_str(), kRsyncKey, value, sizeof value, 0), -1);
        EXPECT_STREQ(value, "");
    }
}

// The one reader of key lines gives what every lookup reads and what the
// rewrite replaces: the first line of the key, whatever the text around it.
TEST_F(SimTest, RewriteAndLookupsReadTheSameLine) {
    struct Case {
        const char* label;
        std::string before;
        std::string after;  // once ORVAUISetZEF(1) has rewritten it
    };
    const Case cases[] = {
        {"quoted", "enabled=\"0\"\nactivity=\"0\"\n", "enabled=\"1\"\nactivity=\"0\"\n"},
        {"unquoted, blanks around", "  enabled = 0 \nactivity=0\n", "enabled=\"1\"\nactivity=0\n"},
        {"single quotes", "enabled='0'\nactivity='0'\n", "enabled=\"1\"\nactivity='0'\n"},
        {"repeated: the first is read and replaced", "enabled=0\nactivity=0\nenabled=5\n",
         "enabled=\"1\"\nactivity=0\nenabled=5\n"},
        {"commented first", "#enabled=5\nenabled=0\nactivity=0\n",
         "#enabled=5\nenabled=\"1\"\nactivity=0\n"},
        {"CRLF kept", "enabled=\"0\"\r\nactivity=\"0\"\r\n", "enabled=\"1\"\r\nactivity=\"0\"\r\n"},
        {"at the end without a newline", "activity=0\nenabled=0", "activity=0\nenabled=\"1\""},
        {"missing: appended", "activity=0", "activity=0\nenabled=\"1\"\n"},
        {"a longer key first", "enabled_x=9\nenabled=0\nactivity=0\n",
         "enabled_x=9\nenabled=\"1\"\nactivity=0\n"},
        {"a backslash before a quote", "enabled=\"0\\\"\"\nactivity=0\n",
         "enabled=\"1\"\nactivity=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Write(kEngineFile, c.before);
        ASSERT_EQ(ORVAUISetZEF(1, 0, 0), 0);
        EXPECT_EQ(Read(kEngineFile), c.after);
        zef_svr_status status{};
        EXPECT_EQ(zef_svr_get_status(&status), 0);
        EXPECT_EQ(status.enabled, 1);
        zef_svr_put_status(&status);
    }
}

}  // namespace
