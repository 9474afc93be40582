// The module as the host sees it: its table, the frame both handlers share,
// and the built library's binary interface.

#include <dlfcn.h>

#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/orvasim.h"
#include "tests/support/module_fixture.h"
#include "tests/support/syslog_capture.h"

namespace {

// Output of a shell command.
std::string Shell(const std::string& command) {
    return zeftest::RunCommand(command).out;
}

std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            lines.insert(line);
        }
    }
    return lines;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ApiTable, ListsGetThenSetThenEnds) {
    const APIEntry* table = zeftest::LoadedModule().Table();
    ASSERT_NE(table, nullptr);

    struct Expected {
        const char* method;
        APIHandler handler;
    };
    const Expected expected[] = {{"get", zeftest::Handler("get")},
                                 {"set", zeftest::Handler("set")}};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_STREQ(table[i].api, "ORVA.ZEF.Server");
        EXPECT_EQ(table[i].version, 1);
        EXPECT_STREQ(table[i].method, expected[i].method);
        EXPECT_NE(table[i].handler, nullptr);
    }
    EXPECT_NE(table[0].handler, table[1].handler);
    EXPECT_EQ(table[2].api, nullptr);
    EXPECT_EQ(table[2].version, 0);
    EXPECT_EQ(table[2].method, nullptr);
    EXPECT_EQ(table[2].handler, nullptr);

    orvahost::Registry registry;
    std::string error;
    ASSERT_TRUE(registry.Bind(zeftest::LoadedModule(), &error)) << error;
    EXPECT_EQ(registry.size(), 2u);
}

// A handle of the module the fixture loaded; dlclose it when done.
void* ModuleHandle() {
    zeftest::LoadedModule();
    return dlopen(ZEF_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
}

using GetTableFn = const APIEntry* (*)(void);

TEST(ApiTable, AccessorReturnsTheExportedTable) {
    void* handle = ModuleHandle();
    ASSERT_NE(handle, nullptr) << dlerror();
    auto getTable = reinterpret_cast<GetTableFn>(dlsym(handle, "GetAPITable"));
    const void* data = dlsym(handle, "gTable");
    ASSERT_NE(getTable, nullptr);
    EXPECT_EQ(getTable(), getTable());
    EXPECT_EQ(static_cast<const void*>(getTable()), data);
    dlclose(handle);
}

// Each record binds its method to the exported function of that method's name,
// looked up by symbol, not through the table: a swap of the two would bind
// "get" to the switch.
TEST(ApiTable, EachRecordHoldsItsMethodsExportedHandler) {
    void* handle = ModuleHandle();
    ASSERT_NE(handle, nullptr) << dlerror();
    auto getTable = reinterpret_cast<GetTableFn>(dlsym(handle, "GetAPITable"));
    ASSERT_NE(getTable, nullptr);
    struct Record {
        const char* method;
        const char* symbol;  // GetServerV1 / SetServerV1(ORVA::APIRequest*, ORVA::APIResponse*)
    };
    const Record kRecords[] = {{"get", "_Z11GetServerV1PN4ORVA10APIRequestEPNS_11APIResponseE"},
                               {"set", "_Z11SetServerV1PN4ORVA10APIRequestEPNS_11APIResponseE"}};
    const APIEntry* table = getTable();
    for (std::size_t i = 0; i < 2; ++i) {
        const auto exported = reinterpret_cast<APIHandler>(dlsym(handle, kRecords[i].symbol));
        ASSERT_NE(exported, nullptr) << kRecords[i].symbol;
        EXPECT_STREQ(table[i].method, kRecords[i].method);
        EXPECT_EQ(table[i].handler, exported) << kRecords[i].method;
    }
    dlclose(handle);
}

// ---------------------------------------------------------------------------
// Every log line names its source file and the line of its logging statement.

orvasim::Reply Result(int result) {
    orvasim::Reply reply;
    reply.result = result;
    return reply;
}

struct LogCase {
    const char* name;
    const char* method;  // also the source file's name, server/<method>.cpp
    const char* params;
    std::vector<std::pair<std::string, orvasim::Reply>> script;
    const char* format;
};

void PrintTo(const LogCase& c, std::ostream* os) {
    *os << c.name;
}

// 1-based number of the only line of text that holds the needle, 0 if none or
// several do.
int LineHolding(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    int found = 0;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.find(needle) != std::string::npos) {
            found = found == 0 ? number : -1;
        }
    }
    return found < 0 ? 0 : found;
}

std::size_t Occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

std::string HandlerSource(const std::string& method) {
    return ReadFile(ZEF_SOURCE_DIR "/server/" + method + ".cpp");
}

class LogLineSource : public zeftest::ModuleTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LogLineSource, NamesTheFileAndTheStatementsLine) {
    const LogCase& c = GetParam();
    for (const auto& step : c.script) {
        orvasim::Script(step.first, step.second);
    }
    zeftest::Call(c.method, zeftest::J(c.params));

    const std::vector<zeftest::LogLine> log = zeftest::LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].format, c.format);
    // The format and its __LINE__ open the logging statement on one line.
    const int line = LineHolding(HandlerSource(c.method), std::string("\"") + c.format + "\"");
    ASSERT_NE(line, 0) << "no single statement logs " << c.format;
    const std::string prefix = std::string(c.method) + ":" + std::to_string(line) + " ";
    EXPECT_EQ(log[0].text.rfind(prefix, 0), 0u) << log[0].text << ", expected " << prefix;
}

const LogCase kLogCases[] = {
    {"StatusRead",
     "get",
     "{}",
     {{"zef_svr_get_status", Result(-1)}},
     "%s:%d Fail to get ZEF status"},
    {"MultiClientCheck",
     "get",
     "{}",
     {{"zef_svr_get_status", Result(0)}, {"zef_svr_get_status", Result(-1)}},
     "%s:%d Fail to check ZEF is multi-client"},
    {"Unregister",
     "set",
     R"({"enable":false})",
     {{"ORVAServiceVolumeUnregister", Result(-1)}},
     "%s:%d Fail to unregister service map of [%s]"},
    {"Settings",
     "set",
     R"({"enable":true})",
     {{"ORVAServiceSettingGet", Result(-1)}},
     "%s:%d Fail to get service settings."},
    {"NoVolume",
     "set",
     R"({"enable":true})",
     {{"ORVAServiceSettingGet", Result(0)}},
     "%s:%d Volume of net backup not found"},
    {"Parse",
     "set",
     R"({"enable":true})",
     {{"VolumePathParseEx", Result(-1)}},
     "%s:%d Fail to parse volume path from [%s]"},
    {"Register",
     "set",
     R"({"enable":true})",
     {{"ORVAServiceVolumeRegister", Result(-1)}},
     "%s:%d Fail to register service map of [%s]"},
};

INSTANTIATE_TEST_SUITE_P(Statements, LogLineSource, ::testing::ValuesIn(kLogCases),
                         [](const ::testing::TestParamInfo<LogCase>& p) {
                             return std::string(p.param.name);
                         });

// The cases above are every logging statement of the handlers.
TEST(LogLineSource, CasesCoverEveryLoggingStatement) {
    for (const char* method : {"get", "set"}) {
        std::size_t cases = 0;
        for (const LogCase& c : kLogCases) {
            cases += std::string(c.method) == method ? 1 : 0;
        }
        EXPECT_EQ(Occurrences(HandlerSource(method), "syslog(LOG_ERR,"), cases) << method;
    }
}

class HandlerFrame : public zeftest::ModuleTest,
                     public ::testing::WithParamInterface<const char*> {};

TEST_P(HandlerFrame, NullRequestRepliesBadArguments) {
    orvahost::Response response;
    zeftest::Handler(GetParam())(nullptr, &response);
    ASSERT_EQ(response.Replies().size(), 1u);
    EXPECT_FALSE(response.Replies()[0].success);
    EXPECT_EQ(response.Replies()[0].code, 101);
    EXPECT_TRUE(response.Replies()[0].data.isNull());
    EXPECT_TRUE(zeftest::LogLines().empty());
}

TEST_P(HandlerFrame, NullResponseDoesNothing) {
    orvahost::Request request(zeftest::J(R"({"enable":true})"));
    zeftest::Handler(GetParam())(&request, nullptr);
    EXPECT_TRUE(zeftest::LogLines().empty());
    // "get" hands its zeroed, never filled record back; nothing else is asked.
    for (const std::string& line : orvasim::Journal()) {
        EXPECT_EQ(line.rfind("zef_svr_put_status(", 0), 0u) << line;
    }
}

TEST_P(HandlerFrame, BothMissingDoesNothing) {
    zeftest::Handler(GetParam())(nullptr, nullptr);
    for (const std::string& line : orvasim::Journal()) {
        EXPECT_EQ(line.rfind("zef_svr_put_status(", 0), 0u) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, HandlerFrame, ::testing::Values("get", "set"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param);
                         });

// The library exports exactly its interface: a change here is an ABI change.
TEST(LibraryInterface, ExportsExactlyTheCommittedList) {
    const std::set<std::string> exported =
        Lines(Shell("nm -D --defined-only --format=posix '" ZEF_MODULE_PATH
                    "' | awk '{print $1}' | sed 's/@.*//' | c++filt"));
    const std::set<std::string> committed =
        Lines(ReadFile(ZEF_SOURCE_DIR "/tests/data/libZEFServer.exports"));
    ASSERT_FALSE(committed.empty());
    EXPECT_EQ(exported, committed);
}

// Host, engine and platform functions are resolved at load, never linked in.
TEST(LibraryInterface, LeavesHostAndPlatformUndefined) {
    const std::set<std::string> undefined =
        Lines(Shell("nm -D --undefined-only --format=posix '" ZEF_MODULE_PATH
                    "' | awk '{print $1}' | sed 's/@.*//' | c++filt"));
    const char* const kResolvedAtLoad[] = {
        "ORVA::APIRequest::GetParam(std::__cxx11::basic_string<char, std::char_traits<char>, "
        "std::allocator<char> > const&, Json::Value const&) const",
        "ORVA::APIResponse::SetSuccess(Json::Value const&)",
        "ORVA::APIResponse::SetError(int, Json::Value const&)",
        "zef_svr_get_status",
        "zef_svr_put_status",
        "OLIBCFileLock",
        "OLIBCFileGetKeyValue",
        "OLIBCFileUnlock",
        "OLIBCProcAliveByPidFile",
        "OLIBCSupportGet",
        "ORVAServiceSettingGet",
        "VolumePathParseEx",
        "ORVAServiceVolumeRegister",
        "ORVAServiceVolumeUnregister",
        "ORVAUISetZEF",
        "syslog"};
    for (const char* symbol : kResolvedAtLoad) {
        EXPECT_EQ(undefined.count(symbol), 1u) << symbol;
    }
    const std::string needed = Shell("readelf -d '" ZEF_MODULE_PATH "' | grep NEEDED");
    for (const char* library : {"ORVAHost", "orvasim"}) {
        EXPECT_EQ(needed.find(library), std::string::npos) << needed;
    }
}

// Address of a symbol in the library's own symbol table, 0 if absent.
unsigned long SymbolAddress(const std::string& name) {
    std::istringstream in(Shell("nm --defined-only '" ZEF_MODULE_PATH "'"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string address, kind, symbol;
        if (fields >> address >> kind >> symbol && symbol == name) {
            return std::stoul(address, nullptr, 16);
        }
    }
    return 0;
}

// Every slot of a start-up or shut-down array of the library, as the
// addresses its relocations point at.
std::vector<unsigned long> ArraySlots(const std::string& section) {
    std::istringstream bounds(Shell("readelf -SW '" ZEF_MODULE_PATH
                                    "' | sed 's/^ *\\[ *[0-9]*\\]//' | "
                                    "awk '$1==\"" +
                                    section + "\"{print $3, $5}'"));
    std::string addressText, sizeText;
    if (!(bounds >> addressText >> sizeText)) {
        return {};
    }
    const unsigned long start = std::stoul(addressText, nullptr, 16);
    const unsigned long size = std::stoul(sizeText, nullptr, 16);
    std::vector<unsigned long> slots;
    std::istringstream in(Shell("readelf -rW '" ZEF_MODULE_PATH "'"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string offsetText, info, type, addend;
        if (!(fields >> offsetText >> info >> type >> addend) || type != "R_X86_64_RELATIVE") {
            continue;
        }
        const unsigned long offset = std::stoul(offsetText, nullptr, 16);
        if (offset >= start && offset < start + size) {
            slots.push_back(std::stoul(addend, nullptr, 16));
        }
    }
    EXPECT_EQ(slots.size() * sizeof(void*), size) << section << " has a slot without relocation";
    return slots;
}

// Loading and unloading run none of the module's code: the arrays hold only
// the C runtime's own entries.
TEST(LibraryInterface, RunsNoCodeAtLoadOrUnload) {
#ifdef ZEF_SANITIZED
    GTEST_SKIP() << "sanitizers register their own start-up code in every object";
#endif
    struct Array {
        const char* section;
        const char* runtimeEntry;
    };
    const Array kArrays[] = {{".init_array", "frame_dummy"},
                             {".fini_array", "__do_global_dtors_aux"}};
    for (const Array& array : kArrays) {
        const unsigned long runtimeEntry = SymbolAddress(array.runtimeEntry);
        ASSERT_NE(runtimeEntry, 0u) << array.runtimeEntry;
        for (unsigned long slot : ArraySlots(array.section)) {
            EXPECT_EQ(slot, runtimeEntry) << array.section << " runs code of the module";
        }
    }
    EXPECT_EQ(Shell("readelf -SW '" ZEF_MODULE_PATH "'").find(".preinit_array"), std::string::npos);
}

}  // namespace
