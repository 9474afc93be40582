// A module whose own references to gTable bound to the utility library's is
// refused with the cure named. This program links libZEFServer, so the
// library is in the global scope before any module loads, as in any host
// that links it or opens it with RTLD_GLOBAL.

#include <string>

#include <gtest/gtest.h>

#include "host/host.h"

namespace {

TEST(ForeignTable, OnlyTheModulesOwnTableIsTaken) {
    struct Case {
        const char* name;
        const char* path;
        bool loads;
        const char* message;  // when refused: parts the message must hold
    };
    const Case cases[] = {
        {"plain -shared build", ZEF_PLAIN_MODULE_PATH, false,
         "handed out the table of libZEFServer.so.1, not its own: build it with zef_add_module"},
        {"zef_add_module build", ZEF_SYMBOLIC_MODULE_PATH, true, ""},
        {"libZEFServer itself", ZEF_MODULE_PATH, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto module = orvahost::Module::Load(c.path, &error);
        if (!c.loads) {
            EXPECT_EQ(module, nullptr);
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            continue;
        }
        ASSERT_NE(module, nullptr) << error;
        orvahost::Registry registry;
        EXPECT_TRUE(registry.Bind(*module, &error)) << error;
    }
}

// The module that zef_add_module built answers its own method beside the
// utility library's, in the one process that tripped the plain build.
TEST(ForeignTable, BothModulesAnswer) {
    std::string error;
    const auto server = orvahost::Module::Load(ZEF_MODULE_PATH, &error);
    ASSERT_NE(server, nullptr) << error;
    const auto plain = orvahost::Module::Load(ZEF_SYMBOLIC_MODULE_PATH, &error);
    ASSERT_NE(plain, nullptr) << error;
    orvahost::Registry registry;
    ASSERT_TRUE(registry.Bind(*server, &error)) << error;
    ASSERT_TRUE(registry.Bind(*plain, &error)) << error;
    Json::Value params;
    params["text"] = "hello";
    orvahost::Request echo(params);
    EXPECT_EQ(orvahost::Envelope(registry.Dispatch("ORVA.Plain", 1, "echo", echo).reply),
              R"({"success":true,"data":"hello"})");
    orvahost::Request get;
    EXPECT_EQ(orvahost::Envelope(registry.Dispatch("ORVA.ZEF.Server", 1, "set", get).reply),
              R"({"success":false,"error":{"code":114}})");
}

}  // namespace
