// Our host: binding tables, the reply contract, and the command-line program
// answering the module's API on a simulated appliance.

#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "host/host.h"
#include "module/api_entry.h"
#include "tests/support/module_fixture.h"
#include "zefserver_version.h"

namespace {

using zeftest::J;

// The null data it gives is still written out: the envelope becomes {"success":true,"data":null},
// as the dispatch table below expects. Most tables here use it where the handler itself does not
// matter.
void Succeeds(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetSuccess(Json::Value(Json::nullValue));
}
// Dispatch has to notice the missing reply by counting, since the handler returns normally. It
// also serves as the second handler in the duplicate-binding case, where it must never be bound.
void RepliesNever(ORVA::APIRequest*, ORVA::APIResponse*) {}
// Neither reply may win: the expected envelope holds code 100, not the 600 given first nor the
// success given second.
void RepliesTwice(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetError(600, Json::Value());
    response->SetSuccess(Json::Value());
}
// The exception has to be caught by Dispatch, or it would end the test program. Its what() text is
// then looked for in the outcome's problem.
void Throws(ORVA::APIRequest*, ORVA::APIResponse*) {
    throw std::runtime_error("out of luck");
}
// The dispatch test sends an empty request, so the fallback given to GetParam is what comes back:
// "default".
void EchoesParam(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    response->SetSuccess(request->GetParam("p", Json::Value("default")));
}

// Bind works on a whole table or not at all. In the cases where record 1 is good and record 2 is
// bad, the size of 0 afterwards shows that record 1 was not left bound.
TEST(Registry, RefusesMalformedTablesWhole) {
    struct Case {
        const char* label;
        std::vector<APIEntry> table;
        const char* message;
    };
    // Each table is closed by an all-zero record. VersionOnlyIsNotTheEnd pins down what counts as
    // one: a record with null pointers but version 2 is a faulty record, not the end. The messages
    // are matched as parts of the error, so most rows leave out the "test: " prefix that the first
    // one spells out.
    const Case kCases[] = {
        {"NoApiName",
         {{"A", 1, "ok", Succeeds}, {nullptr, 1, "m", Succeeds}, {nullptr, 0, nullptr, nullptr}},
         "test: record 2 of the table, counting from 1, ((no api) v1 m) lacks its API name"},
        {"NoMethod",
         {{"A", 1, nullptr, Succeeds}, {nullptr, 0, nullptr, nullptr}},
         "record 1 of the table, counting from 1, (A v1 (no method)) lacks its method name"},
        {"NoHandler",
         {{"A", 1, "m", nullptr}, {nullptr, 0, nullptr, nullptr}},
         "record 1 of the table, counting from 1, (A v1 m) lacks its handler"},
        {"VersionOnlyIsNotTheEnd",
         {{nullptr, 2, nullptr, nullptr}, {nullptr, 0, nullptr, nullptr}},
         "lacks its API name, its method name and its handler"},
        {"DuplicateInTable",
         {{"A", 1, "m", Succeeds}, {"A", 1, "m", RepliesNever}, {nullptr, 0, nullptr, nullptr}},
         "record 2 of the table, counting from 1, (A v1 m) is already bound by record 1; the "
         "host refuses the second binding, so record 2's handler for A v1 m is never called"},
    };
    for (const Case& c : kCases) {
        // A new registry for each case, because several tables use A v1 m and a binding left over
        // from an earlier case could cause a refusal of its own.
        orvahost::Registry registry;
        std::string error;
        EXPECT_FALSE(registry.Bind(c.table.data(), "test", &error)) << c.label;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.label << ": " << error;
        EXPECT_EQ(registry.size(), 0u) << c.label;
    }
}

// The clash is in the second record of the second table, after A v2 m, which nobody has bound.
// Refusing must therefore also leave out a record that would have been fine by itself.
TEST(Registry, RefusesABindingAnotherModuleMade) {
    const APIEntry first[] = {{"A", 1, "m", Succeeds}, {nullptr, 0, nullptr, nullptr}};
    const APIEntry second[] = {
        {"A", 2, "m", Succeeds}, {"A", 1, "m", Succeeds}, {nullptr, 0, nullptr, nullptr}};
    orvahost::Registry registry;
    std::string error;
    ASSERT_TRUE(registry.Bind(first, "first", &error)) << error;
    EXPECT_FALSE(registry.Bind(second, "second", &error));
    EXPECT_NE(error.find("second: A v1 m is already bound by first"), std::string::npos) << error;
    // Only the first module's binding remains. Had the second table been bound record by record
    // until the clash, A v2 m would make this 2.
    EXPECT_EQ(registry.size(), 1u);
}

TEST(Registry, RefusesATableWithoutEnd) {
    // One record more than the registry accepts, and none of them is the end record, so the limit
    // is the only thing that can stop the reading.
    std::vector<APIEntry> endless(orvahost::Registry::kMaxRecords + 1);
    for (std::size_t i = 0; i < endless.size(); ++i) {
        // The index as version keeps the bindings distinct, so that the refusal cannot be for a
        // duplicate. The record with version 0 is no end record either, as its names and handler
        // are set.
        endless[i] = {"A", static_cast<int32_t>(i), "m", Succeeds};
    }
    orvahost::Registry registry;
    std::string error;
    EXPECT_FALSE(registry.Bind(endless.data(), "endless", &error));
    EXPECT_NE(error.find("no end record"), std::string::npos) << error;
}

// A module's gTable without its end record is read no further than the
// symbol's size: refused with a sentence, not followed into what lies after.
TEST(Registry, RefusesAModulesTableWithoutEnd) {
    std::string error;
    // Loading succeeds, since the library and its GetAPITable are there; the table is only judged
    // when it is bound. The module must stay loaded while the registry reads from it, which the
    // order of these locals ensures.
    const std::unique_ptr<orvahost::Module> module =
        orvahost::Module::Load(ZEF_ENDLESS_TABLE_MODULE_PATH, &error);
    ASSERT_NE(module, nullptr) << error;
    orvahost::Registry registry;
    EXPECT_FALSE(registry.Bind(*module, &error));
    // The whole sentence is compared, not a part of it. The byte count comes from sizeof, so the
    // text holds for any pointer size: one record fills the symbol exactly, and the reading ends
    // after 1.
    EXPECT_EQ(error, std::string(ZEF_ENDLESS_TABLE_MODULE_PATH) +
                         ": the API table has no end record: gTable (" +
                         std::to_string(sizeof(APIEntry)) +
                         " bytes) ends after 1 "
                         "record without one; end the table with the all-zero record {nullptr, "
                         "0, nullptr, nullptr}");
    EXPECT_EQ(registry.size(), 0u);
}

// Two kinds of outcome go through one table: a handler that ran, whose replies are counted, and a
// lookup that failed. A failure of either kind must give an envelope for the caller and a problem
// text for whoever runs the host.
TEST(Registry, DispatchChecksTheReplyContract) {
    // Version 2 is left out on purpose of the numbering, and version 3 has only ok. This lets the
    // cases below tell an unknown version from an unknown method.
    const APIEntry table[] = {{"A", 1, "ok", Succeeds},        {"A", 1, "never", RepliesNever},
                              {"A", 1, "twice", RepliesTwice}, {"A", 1, "throws", Throws},
                              {"A", 1, "echo", EchoesParam},   {"A", 3, "ok", Succeeds},
                              {nullptr, 0, nullptr, nullptr}};
    orvahost::Registry registry;
    std::string error;
    ASSERT_TRUE(registry.Bind(table, "test", &error)) << error;

    struct Case {
        const char* api;
        int version;
        const char* method;
        const char* envelope;
        const char* problem;  // "" when the handler's own reply goes back
    };
    // The lookup goes from API to version to method, with a code for each step: B gives 102, A v2
    // gives 104, A v3 echo gives 103. The last is refused although A v1 has an echo, so a method
    // of one version does not serve another.
    const Case kCases[] = {
        {"A", 1, "ok", R"({"success":true,"data":null})", ""},
        {"A", 1, "echo", R"({"success":true,"data":"default"})", ""},
        {"A", 1, "never", R"({"success":false,"error":{"code":100}})", "made 0 replies"},
        {"A", 1, "twice", R"({"success":false,"error":{"code":100}})", "made 2 replies"},
        {"A", 1, "throws", R"({"success":false,"error":{"code":100}})", "out of luck"},
        {"B", 1, "ok", R"({"success":false,"error":{"code":102}})", "unknown API B"},
        {"A", 2, "ok", R"({"success":false,"error":{"code":104}})", "no version 2"},
        {"A", 3, "echo", R"({"success":false,"error":{"code":103}})", "no method echo"},
    };
    for (const Case& c : kCases) {
        orvahost::Request request;
        const orvahost::Outcome outcome = registry.Dispatch(c.api, c.version, c.method, request);
        EXPECT_EQ(orvahost::Envelope(outcome.reply), c.envelope) << c.method;
        // An empty problem needs a check of its own: searching for an empty string succeeds in any
        // text, so the find below would pass even if Dispatch had complained.
        if (std::string(c.problem).empty()) {
            EXPECT_TRUE(outcome.problem.empty()) << outcome.problem;
        } else {
            EXPECT_NE(outcome.problem.find(c.problem), std::string::npos) << outcome.problem;
        }
    }
}

// A value is written as the library's own writer (no indentation, UTF-8 as
// it is) writes it, whether the host writes it itself or hands it on.
TEST(ReplyText, IsWhatTheLibraryWrites) {
    // Builds an object from key and value pairs. Json::Value keeps its members sorted by key, so
    // the order of the pairs does not show in the text: z, a, m is written as a, m, z.
    const auto object = [](std::initializer_list<std::pair<const char*, Json::Value>> members) {
        Json::Value value(Json::objectValue);
        for (const auto& [key, member] : members) {
            value[key] = member;
        }
        return value;
    };
    // Each turn wraps the value once more: {"d":1} after the first, and 20 objects inside one
    // another after the last.
    Json::Value deep(1);
    for (int i = 0; i < 20; ++i) {
        deep = object({{"d", deep}});
    }
    Json::Value array(Json::arrayValue);
    array.append(1);
    array.append(object({{"a", "b"}}));
    // A Json::Value can carry a comment besides its value, and a writer may put it out. Whatever
    // the library does with it here, the host must do the same.
    Json::Value commented(7);
    commented.setComment(std::string("// seven"), Json::commentAfterOnSameLine);
    // The length is given because a std::string made from the bare literal would end at the NUL
    // and hold only "a".
    const std::string withNul("a\0b", 3);
    // The values cover each JSON type and the places where two writers are likely to differ: both
    // ends of the 64-bit integers, fractions, escapes, control characters, a NUL, bytes that are
    // not UTF-8, empty containers, quoted keys and deep nesting.
    const Json::Value kValues[] = {
        Json::Value(),
        true,
        false,
        0,
        -1,
        Json::Value(Json::Int64(INT64_MIN)),
        Json::Value(Json::UInt64(UINT64_MAX)),
        "",
        "plain text / with slash",
        "a \"quote\" and a \\",
        "line\nbreak\ttab",
        "\x7f and \x01",
        "caf\xc3\xa9",
        "\xff not UTF-8",
        Json::Value(withNul),
        1.5,
        0.1,
        Json::Value(Json::objectValue),
        Json::Value(Json::arrayValue),
        object({{"enable", false}, {"is_multi_client", true}}),
        object({{"z", 1}, {"a", 2}, {"m", object({{"x", Json::Value()}})}}),
        object({{"key \"quoted\"", 1}}),
        object({{"n", 2.25}, {"s", "ok"}}),
        object({{"list", array}}),
        object({{"c", commented}}),
        deep,
    };
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    for (const Json::Value& value : kValues) {
        const std::string expected = Json::writeString(builder, value);
        // The expected text is made by the library at run time rather than written down here, so
        // the comparison follows the installed library where its number format or escaping
        // changes.
        EXPECT_EQ(orvahost::ToLine(value), expected);
        // The same inside an envelope, after a value that went either way.
        orvahost::Reply reply;
        reply.success = true;
        reply.data = value;
        // The envelope is built as plain text around the same expected value, so this also fixes
        // the member order, success before data, and the absence of spaces.
        EXPECT_EQ(orvahost::Envelope(reply), "{\"success\":true,\"data\":" + expected + "}");
    }
}

// An error's data travels beside its code, and only when the handler gave
// some: a null keeps the envelope scripts already read.
TEST(ReplyText, AnErrorCarriesTheDataItsHandlerGave) {
    struct Case {
        int code;
        const char* data;
        const char* envelope;
    };
    const Case kCases[] = {
        {114, "null", R"({"success":false,"error":{"code":114}})"},
        {4321, R"({"sec":"zef","line":5})",
         R"({"success":false,"error":{"code":4321,"data":{"line":5,"sec":"zef"}}})"},
        {-1, R"("caf\u00e9")",
         "{\"success\":false,\"error\":{\"code\":-1,\"data\":\"caf\xc3\xa9\"}}"},
        {600, "[]", R"({"success":false,"error":{"code":600,"data":[]}})"},
        {600, "false", R"({"success":false,"error":{"code":600,"data":false}})"},
    };
    for (const Case& c : kCases) {
        // success is not set: a new Reply counts as a failure, as the expected envelopes show.
        orvahost::Reply reply;
        reply.code = c.code;
        reply.data = J(c.data);
        EXPECT_EQ(orvahost::Envelope(reply), c.envelope) << c.data;
    }
}

// Three stages can fail: opening the file, finding GetAPITable in it, and resolving the symbols it
// needs. Each must return null and leave a reason in error.
TEST(Module, LoadFailuresAreExplained) {
    std::string error;
    EXPECT_EQ(orvahost::Module::Load("/nonexistent/libnothing.so", &error), nullptr);
    EXPECT_NE(error.find("cannot load module"), std::string::npos) << error;

    // A library that loads but is no module.
    const char* const kNotAModule = ZEF_HOST_LIBRARY;
    EXPECT_EQ(orvahost::Module::Load(kNotAModule, &error), nullptr);
    EXPECT_NE(error.find("no GetAPITable"), std::string::npos) << error;

    // A symbol nothing defines, as the source names it.
    EXPECT_EQ(orvahost::Module::Load(ZEF_UNDEFINED_SYMBOL_MODULE_PATH, &error), nullptr);
    EXPECT_NE(error.find("undefined symbol: missing::Function(int)"), std::string::npos) << error;
    // _ZN begins the mangled form of a C++ name inside a namespace. The message must show the
    // readable name alone, not both.
    EXPECT_EQ(error.find("_ZN"), std::string::npos) << error;
}

// ---- the command-line program --------------------------------------------

zeftest::CommandRun Host(const std::string& root, const std::string& arguments) {
    // The shell splits the arguments, which are put in unquoted, so a case that needs spaces or
    // quotes brings its own quoting. With 2>&1 the sentences from stderr and the envelopes from
    // stdout arrive as one text, and the cases compare the two together.
    return zeftest::RunCommand("'" ZEF_HOST_PATH "' --root '" + root + "' " + arguments + " 2>&1");
}

class HostProgram : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test, so every test starts with its own
    // appliance. Runs within one test share it, and what one run saves is seen by the next.
    zeftest::TempRoot root_;
};

// The steps build on each other, each in a new process: the switch must be kept in the appliance's
// files and not in the host's memory. Changing their order changes the expected results.
TEST_F(HostProgram, SwitchesTheServerOnAndOff) {
    struct Step {
        const char* arguments;
        int status;
        const char* out;
        bool registered;  // "zef" on the network backup volume in the service map
    };
    // Without a request the program answers the server's get, which the first step relies on. The
    // status member is there only while the server is enabled, and the service map entry must come
    // and go with the switch.
    const Step kSteps[] = {
        {"", 0, "{\"success\":true,\"data\":{\"enable\":false,\"is_multi_client\":true}}\n", false},
        {"ORVA.ZEF.Server 1 set enable=true -- ORVA.ZEF.Server 1 get", 0,
         "{\"success\":true,\"data\":null}\n"
         "{\"success\":true,\"data\":{\"enable\":true,\"is_multi_client\":true,"
         "\"status\":\"idle\"}}\n",
         true},
        {"ORVA.ZEF.Server 1 set enable=false -- ORVA.ZEF.Server 1 get", 0,
         "{\"success\":true,\"data\":null}\n"
         "{\"success\":true,\"data\":{\"enable\":false,\"is_multi_client\":true}}\n",
         false},
    };
    for (const Step& step : kSteps) {
        const zeftest::CommandRun run = Host(root_.Path(), step.arguments);
        EXPECT_EQ(run.status, step.status) << step.arguments << "\n" << run.out;
        EXPECT_EQ(run.out, step.out) << step.arguments;
        const std::string map = root_.Read("/etc/servicemap.list");
        // The line breaks on both sides make this match a whole line, so a longer name ending in
        // zef or another volume such as /volume10 does not count. An entry on the very first line
        // of the file would not be found either.
        EXPECT_EQ(map.find("\nzef /volume1\n") != std::string::npos, step.registered)
            << step.arguments << "\n"
            << map;
    }
}

TEST_F(HostProgram, RefusesToSwitchOn) {
    struct Case {
        const char* label;
        const char* file;
        const char* content;
        const char* out;
    };
    // Each row puts one file in place that makes the switch fail. The pid 999999999 is above the
    // highest that Linux gives out, 4194304, so no running process can be taken for the daemon.
    const Case kCases[] = {
        {"OwnRsyncdConf", "/etc/orvainfo.conf", "use_rsyncd_conf=\"yes\"\n",
         "zefhost: error 604: The rsync daemon runs from its own configuration file, so the "
         "sync server was switched off. Turn off the daemon's own configuration to use the sync "
         "server.\n{\"success\":false,\"error\":{\"code\":604}}\n"},
        {"DaemonDead", "/var/run/rsyncd.pid", "999999999\n",
         "zefhost: error 602: The rsync daemon is not running, so the sync server was not "
         "switched on. Start the rsync daemon and try again.\n"
         "{\"success\":false,\"error\":{\"code\":602}}\n"},
    };
    for (const Case& c : kCases) {
        // A root for each case instead of the shared root_, so that the file written for one
        // refusal cannot cause the next.
        zeftest::TempRoot root;
        root.Write(c.file, c.content);
        const zeftest::CommandRun run = Host(root.Path(), "ORVA.ZEF.Server 1 set enable=true");
        EXPECT_EQ(run.status, 1) << c.label;
        EXPECT_EQ(run.out, c.out) << c.label;
        // A second process reads the state back: a refused switch must not have been saved as on.
        const zeftest::CommandRun get = Host(root.Path(), "");
        EXPECT_NE(get.out.find("\"enable\":false"), std::string::npos) << c.label << get.out;
    }
}

TEST_F(HostProgram, BadRequestsAreClearErrors) {
    // A thousand opening brackets and no closing one. This is not a JSON text, and a parser that
    // recurses for each bracket must not bring the program down on it.
    const std::string deep(1000, '[');
    struct Case {
        std::string arguments;
        int status;
        const char* envelope;
        const char* message;
    };
    // Status 1 means a request was answered with an error envelope; status 2 means the command
    // line itself was refused. Of the versions, 4294967297 is 2^32 + 1 and would become the valid
    // 1 if cut to 32 bits, while 2147483648 is the first number past the largest int.
    const Case kCases[] = {
        // Text that is not one JSON text arrives as a string, which the
        // boolean reader refuses, however deep it nests.
        {"ORVA.ZEF.Server 1 set enable=yes", 1, R"({"success":false,"error":{"code":401}})", ""},
        {"ORVA.ZEF.Server 1 set enable='" + deep + "'", 1,
         R"({"success":false,"error":{"code":401}})", ""},
        {"ORVA.ZEF.Server 1 set enable='\"true\"'", 1, R"({"success":false,"error":{"code":401}})",
         ""},
        {"ORVA.ZEF.Server 1 set", 1, R"({"success":false,"error":{"code":114}})", ""},
        {"ORVA.ZEF.Nope 1 get", 1, R"({"success":false,"error":{"code":102}})", "unknown API"},
        {"ORVA.ZEF.Server 2 get", 1, R"({"success":false,"error":{"code":104}})", "no version"},
        {"ORVA.ZEF.Server x get", 1, R"({"success":false,"error":{"code":104}})",
         "is not a number"},
        {"ORVA.ZEF.Server -1 get", 1, R"({"success":false,"error":{"code":104}})",
         "is not a number"},
        // Past what an int holds: no version, not the one it would wrap to.
        {"ORVA.ZEF.Server 4294967297 get", 1, R"({"success":false,"error":{"code":104}})",
         "is not a number"},
        {"ORVA.ZEF.Server 2147483648 get", 1, R"({"success":false,"error":{"code":104}})",
         "is not a number"},
        {"ORVA.ZEF.Server 1 delete", 1, R"({"success":false,"error":{"code":103}})", "no method"},
        // Usage problems: nothing runs, status 2.
        {"--module /nonexistent.so", 2, "", "cannot load module"},
        {"--bogus x", 2, "", "unknown option --bogus"},
        {"-x", 2, "", "unknown option -x"},
        {"ORVA.ZEF.Server 1 get --bogus", 2, "", "unknown option --bogus"},
        {"ORVA.ZEF.Server 1 get -- ORVA.ZEF.Server 1 get -v", 2, "", "unknown option -v"},
        {"ORVA.ZEF.Server 1 get --module x", 2, "", "option --module must come before"},
        {"ORVA.ZEF.Server 1", 2, "", "request 1 needs API, VERSION and METHOD"},
        {"ORVA.ZEF.Server 1 get -- ORVA.ZEF.Server 1", 2, "",
         "request 2 needs API, VERSION and METHOD"},
        {"ORVA.ZEF.Server 1 get -- -- ORVA.ZEF.Server 1 get", 2, "", "request 2 needs"},
        {"ORVA.ZEF.Server 1 set enable", 2, "", "parameter 'enable' is not NAME=VALUE"},
        {"ORVA.ZEF.Server 1 set =true", 2, "", "is not NAME=VALUE"},
        {"ORVA.ZEF.Server 1 set enable=true enable=false", 2, "",
         "parameter enable given more than once"},
        {"--root", 2, "", "--root needs a value"},
    };
    for (const Case& c : kCases) {
        const zeftest::CommandRun run = Host(root_.Path(), c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.out;
        // A row that leaves the envelope or the message empty does not check that part, since an
        // empty string is found in any output. For status 2 the missing envelope is checked
        // separately below.
        EXPECT_NE(run.out.find(c.envelope), std::string::npos) << c.arguments << "\n" << run.out;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << c.arguments << "\n" << run.out;
        EXPECT_EQ(run.out.find("terminate called"), std::string::npos) << c.arguments;
        // Some of these command lines begin with a request that is good by itself, such as the get
        // before "-- ORVA.ZEF.Server 1 get -v". No envelope for it may appear, so the whole line
        // has to be checked before the first request is run.
        if (c.status == 2) {
            // Refused before any request ran.
            EXPECT_EQ(run.out.find("{\"success\""), std::string::npos) << c.arguments << run.out;
        }
    }
    // Nothing was switched on by any of them.
    EXPECT_NE(Host(root_.Path(), "").out.find("\"enable\":false"), std::string::npos);
}

TEST_F(HostProgram, AnswersHelpVersionAndTheOptionsEnd) {
    struct Case {
        const char* arguments;
        int status;
        std::string out;  // what stdout and stderr hold, from the start
    };
    const std::string disabled =
        "{\"success\":true,\"data\":{\"enable\":false,\"is_multi_client\":true}}\n";
    // An expected text that ends in a line break is the complete output; one that does not, such
    // as the usage line, is only its beginning. The rows with -- show that one at either end adds
    // no request, while one between two requests separates them.
    const Case kCases[] = {
        {"--version", 0, "zefhost " ZEFSERVER_VERSION_STRING "\n"},
        {"--help", 0, "Usage: zefhost [OPTION]..."},
        {"-h", 0, "Usage: zefhost [OPTION]..."},
        {"ORVA.ZEF.Server 1 get --help", 2, "zefhost: option --help must come before"},
        // A leading -- ends the options and adds no empty request.
        {"-- ORVA.ZEF.Server 1 get", 0, disabled},
        {"--", 0, disabled},
        {"ORVA.ZEF.Server 1 get --", 0, disabled},
        {"ORVA.ZEF.Server 1 get -- ORVA.ZEF.Server 1 get", 0, disabled + disabled},
    };
    for (const Case& c : kCases) {
        const zeftest::CommandRun run = Host(root_.Path(), c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.out;
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << c.arguments;
        // Closes the gap the prefix check leaves: without it, a second envelope printed after the
        // expected one would go unnoticed.
        if (c.out.back() == '\n') {
            EXPECT_EQ(run.out, c.out) << c.arguments;
        }
    }
    // The help names every option the program takes.
    const std::string help = Host(root_.Path(), "--help").out;
    // The list is kept by hand, so a new option is only covered once it is added here. Each entry
    // includes the name of its value, which the help must spell the same way.
    for (const char* option :
         {"--root DIR", "--module PATH", "--serve", "--address ADDR", "--port N",
          "--token-file FILE", "--no-auth", "--allow-host NAME", "--body-limit N",
          "--max-connections N", "--handler-threads N", "--list-methods", "--check",
          "--check-timeout SECONDS", "-h, --help", "--version"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

// stdout and stderr apart: scripts read the envelope, people the sentence.
struct SplitRun {
    int status;
    std::string out;
    std::string err;
};

// Unlike Host, this adds no --root, so the caller's arguments must name one where the appliance
// matters. stderr goes to a file because the command's captured output is a single stream.
SplitRun HostSplit(const std::string& arguments) {
    const zeftest::TempRoot scratch;
    const std::string errFile = scratch.Path() + "/stderr";
    const zeftest::CommandRun run =
        zeftest::RunCommand("'" ZEF_HOST_PATH "' " + arguments + " 2>'" + errFile + "'");
    // The file is read while the return value is built, before scratch goes out of scope.
    return SplitRun{run.status, run.out, scratch.Read("/stderr")};
}

// A field is a JSON value only when its whole text is one JSON text: the
// echo, which takes only a text, gets numbers the grammar has not as typed,
// and refuses those it has as numbers.
TEST_F(HostProgram, FieldsAreJsonOnlyWhenTheirTextIsJson) {
    struct Case {
        const char* value;
        const char* out;
    };
    const char* const kIsANumber = "{\"success\":false,\"error\":{\"code\":114}}\n";
    // JSON allows no leading zero, no plus sign, no bare minus and no point without digits after
    // it, so those values stay text as typed. The quoted "007" is a JSON string and loses its
    // quotes. The last four are valid JSON numbers, and the echo refuses them with 114.
    const Case kCases[] = {
        {"007", "{\"success\":true,\"data\":\"007\"}\n"},
        {"01", "{\"success\":true,\"data\":\"01\"}\n"},
        {"-01", "{\"success\":true,\"data\":\"-01\"}\n"},
        {"1.", "{\"success\":true,\"data\":\"1.\"}\n"},
        {"+1", "{\"success\":true,\"data\":\"+1\"}\n"},
        {"-", "{\"success\":true,\"data\":\"-\"}\n"},
        {"'\"007\"'", "{\"success\":true,\"data\":\"007\"}\n"},
        {"0", kIsANumber},
        {"-0", kIsANumber},
        {"-0.5", kIsANumber},
        {"1E2", kIsANumber},
    };
    for (const Case& c : kCases) {
        // The value is put into the command unquoted, so a row that needs quotes carries them.
        // stderr is dropped because only the envelope is compared here, not the sentence that
        // comes with an error.
        const zeftest::CommandRun run = zeftest::RunCommand(
            "'" ZEF_HOST_PATH "' --root '" + root_.Path() +
            "' --module '" ZEF_PLAIN_MODULE_PATH "' ORVA.Plain 1 echo text=" + c.value +
            " 2>/dev/null");
        EXPECT_EQ(run.out, c.out) << c.value;
    }
}

TEST_F(HostProgram, ErrorsSaySentencesAndMissingAppliancesTheirCure) {
    const zeftest::TempRoot scratch;
    // The space in the name is needed: the command suggested for this folder must come quoted so
    // that it can be pasted into a shell, while the path without a space is shown bare.
    const std::string emptyRoot = scratch.Path() + "/empty folder";
    ASSERT_EQ(mkdir(emptyRoot.c_str(), 0700), 0);
    // Only named, never created here, unlike the empty folder above. The two cases must lead to
    // the same advice.
    const std::string missingRoot = scratch.Path() + "/does/not/exist";
    const std::string root = "--root '" + root_.Path() + "' ";
    const std::string ownCodes = root + "--module '" ZEF_OWN_CODE_MODULE_PATH "' ";
    struct Case {
        std::string arguments;
        int status;
        std::string out;                // stdout, whole
        std::vector<std::string> says;  // parts of stderr, in order
    };
    // stdout is compared whole, stderr by parts, so that scripts can rely on the envelope alone. A
    // row may give just the start of a sentence; the one for enable=0 gives it in full, with the
    // hint about the switch that another module's 401 must not show.
    const Case kCases[] = {
        {root + "ORVA.ZEF.Server 1 set",
         1,
         "{\"success\":false,\"error\":{\"code\":114}}\n",
         {"zefhost: error 114: A required parameter is missing.\n"}},
        {root + "ORVA.ZEF.Server 1 set enable=1",
         1,
         "{\"success\":false,\"error\":{\"code\":401}}\n",
         {"error 401: A parameter has a type or a value the method does not accept"}},
        {root + "ORVA.Nothing 1 get",
         1,
         "{\"success\":false,\"error\":{\"code\":102}}\n",
         {"zefhost: unknown API ORVA.Nothing\n",
          "zefhost: error 102: No loaded module serves this API.\n"}},
        // A missing root is made (empty) before anything else.
        {"--root " + missingRoot + " ORVA.ZEF.Server 1 get",
         1,
         "{\"success\":false,\"error\":{\"code\":601}}\n",
         {"zefhost: no simulated appliance at " + missingRoot +
              "; create one with: orva-sim init " + missingRoot + "\n",
          "error 601: The sync engine's status could not be read"}},
        {"--root '" + emptyRoot + "' ORVA.ZEF.Server 1 get",
         1,
         "{\"success\":false,\"error\":{\"code\":601}}\n",
         {"no simulated appliance at " + emptyRoot + "; create one with: orva-sim init '" +
          emptyRoot + "'\n"}},
        {"--root '' ORVA.ZEF.Server 1 get", 2, "", {"zefhost: --root needs a folder"}},
        // A module that never calls the appliance hears nothing of one; the
        // line is there as soon as one loaded module does.
        {"--root '" + emptyRoot + "' --module '" ZEF_PLAIN_MODULE_PATH "' ORVA.Plain 1 echo text=x",
         0,
         "{\"success\":true,\"data\":\"x\"}\n",
         {}},
        {"--root '" + emptyRoot +
             "' --module '" ZEF_PLAIN_MODULE_PATH "' --module '" ZEF_MODULE_PATH
             "' ORVA.Plain 1 echo text=x",
         0,
         "{\"success\":true,\"data\":\"x\"}\n",
         {"no simulated appliance at " + emptyRoot + "; create one with: orva-sim init '" +
          emptyRoot + "'\n"}},
        // Another module's codes: its own is named by its module, with the
        // data its handler gave; the sentences of libZEFServer's API are
        // not for it, the utility library's are.
        {ownCodes + "ORVA.Test.Codes 1 own",
         1,
         "{\"success\":false,\"error\":{\"code\":4321,\"data\":{\"key\":\"err_zef_not_"
         "enable\",\"line\":57,\"sec\":\"zef\"}}}\n",
         {"zefhost: error 4321 from libown_code_module.so: ",
          "zefhost: error 4321 data: "
          "{\"key\":\"err_zef_not_enable\",\"line\":57,\"sec\":\"zef\"}\n"}},
        {ownCodes + "ORVA.Test.Codes 1 shared",
         1,
         "{\"success\":false,\"error\":{\"code\":600}}\n",
         {"zefhost: error 600 from libown_code_module.so: "}},
        {ownCodes + "ORVA.Test.Codes 1 wrong",
         1,
         "{\"success\":false,\"error\":{\"code\":401}}\n",
         {"zefhost: error 401: A parameter has a type or a value the method does not accept.\n"}},
        {root + "ORVA.ZEF.Server 1 set enable=0",
         1,
         "{\"success\":false,\"error\":{\"code\":401}}\n",
         {"zefhost: error 401: A parameter has a type or a value the method does not accept "
          "(for the switch, enable must be true or false).\n"}},
        {root + "ORVA.ZEF.Server 1 get",
         0,
         "{\"success\":true,\"data\":{\"enable\":false,\"is_multi_client\":true}}\n",
         {}},
    };
    for (const Case& c : kCases) {
        const SplitRun run = HostSplit(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << c.arguments;
        // The search for each part starts where the previous one ended, so the order counts too:
        // "unknown API ORVA.Nothing" has to come before the sentence for error 102.
        std::size_t from = 0;
        for (const std::string& part : c.says) {
            const std::size_t at = run.err.find(part, from);
            EXPECT_NE(at, std::string::npos) << c.arguments << ": no '" << part << "' in\n"
                                             << run.err;
            // After a miss the position stays where it was, so the remaining parts are still
            // looked for and one failure does not hide the others.
            from = at == std::string::npos ? from : at + part.size();
        }
        // With no parts to look for, the loop above checks nothing, so silence on stderr has to be
        // asserted here.
        if (c.says.empty()) {
            EXPECT_EQ(run.err, "") << c.arguments;
        }
    }
}

TEST_F(HostProgram, ListsTheBoundMethods) {
    const std::string module = ZEF_MODULE_PATH;
    // Without --module: the build's library, by its SONAME beside it.
    const std::string built = module.substr(0, module.rfind('/')) + "/libZEFServer.so.1";
    // One line for each bound method, with API, version, method and module path separated by tabs.
    // The path is the one the module was loaded by, which is why the two listings below differ.
    const auto listing = [](const std::string& path) {
        return "ORVA.ZEF.Server\t1\tget\t" + path + "\nORVA.ZEF.Server\t1\tset\t" + path + "\n";
    };
    struct Case {
        std::string arguments;
        int status;
        std::string out;
    };
    // Listing is a task of its own: together with a request or with --serve it is a usage error,
    // and stdout stays empty. No root is given in any row, as listing needs no appliance.
    const Case kCases[] = {
        {"--list-methods", 0, listing(built)},
        {"--module '" + module + "' --list-methods", 0, listing(module)},
        {"--list-methods ORVA.ZEF.Server 1 get", 2, ""},
        {"--list-methods --serve", 2, ""},
    };
    for (const Case& c : kCases) {
        const SplitRun run = HostSplit(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << c.arguments;
    }
}

// A module named as a file of the current folder, a version written as the
// log writes it, and a table that the loader refuses with a sentence.
TEST_F(HostProgram, TakesNamesAsADeveloperWritesThem) {
    // The path is split at its last slash, so that the program can be started inside the folder
    // and given the bare file name. The path must contain a slash for this to work.
    const std::string module = ZEF_MODULE_PATH;
    const std::string folder = module.substr(0, module.rfind('/'));
    const std::string name = module.substr(module.rfind('/') + 1);
    const std::string disabled =
        "{\"success\":true,\"data\":{\"enable\":false,\"is_multi_client\":true}}\n";
    struct Case {
        std::string command;
        int status;
        std::string out;  // stdout and stderr, from the start
    };
    const std::string host = "'" ZEF_HOST_PATH "' --root '" + root_.Path() + "' ";
    // The dynamic loader searches its library folders for a name without a slash, so the host must
    // put ./ before it, and the listing shows that it did. A small v before the number is
    // accepted; V1 and a v alone are not, and they fail as a request, with status 1. The first row
    // needs an absolute path to the host, because of the cd.
    const Case kCases[] = {
        {"cd '" + folder + "' && " + host + "--module " + name + " --list-methods", 0,
         "ORVA.ZEF.Server\t1\tget\t./" + name + "\n"},
        {host + "ORVA.ZEF.Server v1 get", 0, disabled},
        {host + "ORVA.ZEF.Server V1 get", 1, "zefhost: version 'V1' is not a number\n"},
        {host + "ORVA.ZEF.Server v get", 1, "zefhost: version 'v' is not a number\n"},
        {host + "--module '" ZEF_ENDLESS_TABLE_MODULE_PATH "' --list-methods", 2,
         "zefhost: " ZEF_ENDLESS_TABLE_MODULE_PATH ": the API table has no end record"},
    };
    for (const Case& c : kCases) {
        const zeftest::CommandRun run = zeftest::RunCommand(c.command + " 2>&1");
        EXPECT_EQ(run.status, c.status) << c.command << "\n" << run.out;
        // Only the beginning is compared: the listing goes on with the set method, and the refusal
        // of the table goes on with its details.
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << c.command;
    }
}

}  // namespace

namespace {

// Under a file-size limit the platform's write fails and the handler says so;
// the host is not killed with the temporary file left behind.
TEST_F(HostProgram, SurvivesAFileSizeLimit) {
    // A service map larger than the limit: rewriting it is the write that fails.
    root_.Write("/etc/servicemap.list", zeftest::PaddedServiceMap());
    // prlimit sets the limit and then becomes the host, which inherits it. Writing past it raises
    // SIGXFSZ, which ends a process by default; the write returns an error to the handler only if
    // that signal is ignored or handled.
    const zeftest::CommandRun run =
        zeftest::RunCommand("prlimit --fsize=" + std::to_string(zeftest::kFileSizeLimit) +
                            " -- '" ZEF_HOST_PATH "' --root '" + root_.Path() +
                            "' ORVA.ZEF.Server 1 set enable=true -- ORVA.ZEF.Server 1 get 2>&1");
    // The first request failed and the second succeeded, and the status is still 1: a later
    // success does not cover an earlier failure.
    EXPECT_EQ(run.status, 1) << run.out;
    // The handler's code for the failed write, then the next request answered.
    EXPECT_NE(run.out.find("{\"success\":false,\"error\":{\"code\":608}}\n{\"success\":true,"),
              std::string::npos)
        << run.out;
    // The module's own syslog line reaches stderr too.
    EXPECT_NE(run.out.find("Fail to register service map"), std::string::npos) << run.out;
    // The search covers the whole root, so a temporary file is found wherever the failed write had
    // put it. Empty output means that none was left.
    const zeftest::CommandRun left =
        zeftest::RunCommand("find '" + root_.Path() + "' -name '*.tmp*'");
    EXPECT_EQ(left.out, "");
}

}  // namespace
