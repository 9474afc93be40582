// The module as the host sees it: its table, the frame both handlers share,
// and the built library's binary interface.

#include <dlfcn.h>

#include <cstddef>
#include <iostream>
#include <type_traits>

#include <algorithm>
#include <cstdint>

#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/elf_array.h"
#include "module/zef_engine.h"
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

// ---------------------------------------------------------------------------
// The engine's status record keeps the engine's 32-bit layout on every
// processor: the module and the engine stand-in must both have compiled the
// branch of the header that this machine's pointer size selects.

// The record's size and "member@offset" list as a library's debug
// information describes it, empty if it describes none.
std::string RecordLayoutInDebugInfo(const std::string& library) {
    std::istringstream in(Shell("readelf --debug-dump=info '" + library +
                                "' | grep -E '^ *<[0-9]+><|DW_AT_name|DW_AT_byte_size|"
                                "DW_AT_data_member_location'"));
    int depth = -1;
    std::string tag;
    int recordDepth = -1;
    std::string layout;
    const auto value = [](const std::string& line) {
        const std::size_t colon = line.rfind(": ");
        return colon == std::string::npos ? std::string() : line.substr(colon + 2);
    };
    for (std::string line; std::getline(in, line);) {
        const std::size_t open = line.find_first_not_of(' ');
        if (open != std::string::npos && line.compare(open, 1, "<") == 0 &&
            line.find("Abbrev Number") != std::string::npos) {
            depth = std::stoi(line.substr(open + 1));
            const std::size_t paren = line.find('(');
            tag = paren == std::string::npos ? "" : line.substr(paren + 1, line.size() - paren - 2);
            if (recordDepth >= 0 && depth <= recordDepth) {
                if (!layout.empty()) {
                    return layout;
                }
                recordDepth = -1;  // a declaration without a size, not the definition
            }
            continue;
        }
        if (recordDepth < 0) {
            if (tag == "DW_TAG_structure_type" && line.find("DW_AT_name") != std::string::npos &&
                value(line) == "zef_svr_status") {
                recordDepth = depth;
            }
            continue;
        }
        if (depth == recordDepth && line.find("DW_AT_byte_size") != std::string::npos) {
            layout = value(line) + ":";
        } else if (depth == recordDepth + 1 && tag == "DW_TAG_member") {
            if (line.find("DW_AT_name") != std::string::npos) {
                layout += " " + value(line);
            } else if (line.find("DW_AT_data_member_location") != std::string::npos) {
                layout += "@" + value(line);
            }
        }
    }
    return layout;
}

std::string ElfHeaderField(const std::string& library, const std::string& field) {
    std::string text = Shell("readelf -h '" + library + "' | sed -n 's/^ *" + field + ": *//p'");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Whether a record type has the 32-bit branch's padding member.
template <typename T, typename = void>
struct HasReserved : std::false_type {};
template <typename T>
struct HasReserved<T, std::void_t<decltype(std::declval<T&>().reserved)>> : std::true_type {};

struct ArchCase {
    const char* debianArch;
    const char* elfClass;
    const char* machine;
    const char* recordLayout;
};

const ArchCase kArchCases[] = {
    {"amd64", "ELF64", "Advanced Micro Devices X86-64", "16: enabled@0 state@4 support@8"},
    {"arm64", "ELF64", "AArch64", "16: enabled@0 state@4 support@8"},
    {"armhf", "ELF32", "ARM", "16: enabled@0 state@4 support@8 reserved@12"},
    {"i386", "ELF32", "Intel 80386", "16: enabled@0 state@4 support@8 reserved@12"},
    {"armel", "ELF32", "ARM", "16: enabled@0 state@4 support@8 reserved@12"},
    {"s390x", "ELF64", "IBM S/390", "16: enabled@0 state@4 support@8"},
};

TEST(EngineRecord, IsTheEnginesLayoutOnThisArchitecture) {
    const ArchCase* arch = nullptr;
    for (const ArchCase& c : kArchCases) {
        if (std::string(c.debianArch) == ZEF_DEBIAN_ARCH) {
            arch = &c;
        }
    }
    ASSERT_NE(arch, nullptr) << "no expected layout for " << ZEF_DEBIAN_ARCH;
    const bool thirtyTwoBit = std::string(arch->elfClass) == "ELF32";
    std::cout << "[ record ] " << ZEF_DEBIAN_ARCH << ": " << arch->recordLayout << std::endl;

    // This program was built for the architecture too, and its copy of the
    // header took the same branch.
    EXPECT_EQ(sizeof(void*), thirtyTwoBit ? 4u : 8u);
    EXPECT_EQ(HasReserved<zef_svr_status>::value, thirtyTwoBit);
    EXPECT_EQ(sizeof(zef_svr_status), 16u);
    EXPECT_EQ(offsetof(zef_svr_status, support), 8u);

    for (const char* library : {ZEF_MODULE_PATH, ZEF_ENGINE_LIBRARY_PATH}) {
        EXPECT_EQ(ElfHeaderField(library, "Class"), arch->elfClass) << library;
        EXPECT_EQ(ElfHeaderField(library, "Machine"), arch->machine) << library;
        EXPECT_EQ(RecordLayoutInDebugInfo(library), arch->recordLayout) << library;
    }
}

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

// The C library's entry the logging statements call: with _FORTIFY_SOURCE
// (Debian's build flags) the checking variant, which the log capture of the
// tests replaces as well.
#if defined(__USE_FORTIFY_LEVEL) && __USE_FORTIFY_LEVEL > 0
constexpr const char* kSyslogEntry = "__syslog_chk";
constexpr const char* kOtherSyslogEntry = "syslog";
#else
constexpr const char* kSyslogEntry = "syslog";
constexpr const char* kOtherSyslogEntry = "__syslog_chk";
#endif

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
        kSyslogEntry};
    for (const char* symbol : kResolvedAtLoad) {
        EXPECT_EQ(undefined.count(symbol), 1u) << symbol;
    }
    // The statements would log through the other entry without this test's
    // compiler flags, which are the module's.
    EXPECT_EQ(undefined.count(kOtherSyslogEntry), 0u) << kOtherSyslogEntry;
    const std::string needed = Shell("readelf -d '" ZEF_MODULE_PATH "' | grep NEEDED");
    for (const char* library : {"ORVAHost", "orvasim"}) {
        EXPECT_EQ(needed.find(library), std::string::npos) << needed;
    }
}

// Address of a symbol in a library's own symbol table, 0 if absent.
unsigned long SymbolAddress(const std::string& library, const std::string& name) {
    std::istringstream in(Shell("nm --defined-only '" + library + "'"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string address, kind, symbol;
        if (fields >> address >> kind >> symbol && symbol == name) {
            return std::stoul(address, nullptr, 16);
        }
    }
    return 0;
}

// The slots of a start-up or shut-down array, read as zefhost --check reads
// them: by the file's own relocations, whatever this toolchain emits.
orvahost::ArrayReading ReadArray(const std::string& library, const std::string& name) {
    std::ifstream in(library, std::ios::binary);
    const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return orvahost::ReadArraySlots(image, name);
}

// Every slot of the start-up and shut-down arrays that is not the C
// runtime's own entry, and every slot that cannot be read.
std::vector<std::string> CodeRunAtLoadOrUnload(const std::string& library) {
    struct Array {
        const char* section;
        const char* runtimeEntry;
    };
    const Array kArrays[] = {{".init_array", "frame_dummy"},
                             {".fini_array", "__do_global_dtors_aux"}};
    std::vector<std::string> found;
    for (const Array& array : kArrays) {
        const unsigned long runtimeEntry = SymbolAddress(library, array.runtimeEntry);
        if (runtimeEntry == 0) {
            found.push_back(std::string("no ") + array.runtimeEntry);
        }
        const orvahost::ArrayReading slots = ReadArray(library, array.section);
        found.insert(found.end(), slots.problems.begin(), slots.problems.end());
        for (const orvahost::ArraySlot& slot : slots.slots) {
            const unsigned long target = static_cast<unsigned long>(slot.target);
            if (target != runtimeEntry) {
                std::ostringstream problem;
                problem << array.section << " runs 0x" << std::hex << target;
                found.push_back(problem.str());
            }
        }
    }
    if (Shell("readelf -SW '" + library + "'").find(".preinit_array") != std::string::npos) {
        found.push_back(".preinit_array");
    }
    return found;
}

// Loading and unloading run none of the module's code: the arrays hold only
// the C runtime's own entries.
TEST(LibraryInterface, RunsNoCodeAtLoadOrUnload) {
#ifdef ZEF_SANITIZED
    GTEST_SKIP() << "sanitizers register their own start-up code in every object";
#endif
    const std::vector<std::string> found = CodeRunAtLoadOrUnload(ZEF_MODULE_PATH);
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// The same reading finds the code of a library that has a constructor, a
// destructor and a global object with both, however this machine's
// toolchain relocates the arrays: the plain library, and where the linker
// packs relative relocations (RELR), a packed one too.
struct LoadCodeCase {
    const char* name;
    const char* path;
    bool packed;
};

void PrintTo(const LoadCodeCase& c, std::ostream* os) {
    *os << c.name;
}

class LoadTimeCheck : public ::testing::TestWithParam<LoadCodeCase> {};

TEST_P(LoadTimeCheck, FindsALibrarysOwnStartUpCode) {
#ifdef ZEF_SANITIZED
    GTEST_SKIP() << "sanitizers register their own start-up code in every object";
#endif
    const std::string library = GetParam().path;
    if (GetParam().packed) {
        ASSERT_NE(Shell("readelf -SW '" + library + "'").find(".relr.dyn"), std::string::npos)
            << "the linker packed no relocation of " << library;
    }
    const std::vector<std::string> found = CodeRunAtLoadOrUnload(library);
    const std::string text = ::testing::PrintToString(found);
    struct Expected {
        const char* section;
        const char* function;
    };
    const Expected kExpected[] = {{".init_array", "zef_fixture_at_load"},
                                  {".fini_array", "zef_fixture_at_unload"}};
    for (const Expected& e : kExpected) {
        const unsigned long address = SymbolAddress(library, e.function);
        ASSERT_NE(address, 0u) << e.function;
        std::ostringstream problem;
        problem << e.section << " runs 0x" << std::hex << address;
        EXPECT_NE(std::find(found.begin(), found.end(), problem.str()), found.end())
            << e.function << " not found in " << text;
    }
    // Exactly the library's own entries: the global object's constructor
    // besides the constructor function, and the C runtime's entries are not
    // among them.
    const struct {
        const char* prefix;
        long count;
    } kCounts[] = {{".init_array runs", 2}, {".fini_array runs", 1}};
    for (const auto& expected : kCounts) {
        EXPECT_EQ(
            std::count_if(found.begin(), found.end(),
                          [&](const std::string& p) { return p.rfind(expected.prefix, 0) == 0; }),
            expected.count)
            << expected.prefix << " in " << text;
    }
    EXPECT_EQ(found.size(), 3u) << text;
}

const LoadCodeCase kLoadCodeCases[] = {
    {"Plain", ZEF_LOAD_CODE_MODULE_PATH, false},
#ifdef ZEF_PACKED_LOAD_CODE_MODULE_PATH
    {"PackedRelative", ZEF_PACKED_LOAD_CODE_MODULE_PATH, true},
#endif
};

INSTANTIATE_TEST_SUITE_P(Libraries, LoadTimeCheck, ::testing::ValuesIn(kLoadCodeCases),
                         [](const ::testing::TestParamInfo<LoadCodeCase>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
