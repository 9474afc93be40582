// A host may load modules with RTLD_GLOBAL. The table that libZEFServer.so
// hands out must still be its own, not the first gTable in the process.

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "host/host.h"

namespace {

TEST(GlobalLoad, TableStaysTheModulesOwn) {
    void* foreign = dlopen(ZEF_FOREIGN_MODULE_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(foreign, nullptr) << dlerror();
    std::string error;
    const auto module = orvahost::Module::Load(ZEF_MODULE_PATH, &error);
    ASSERT_NE(module, nullptr) << error;
    EXPECT_STREQ(module->Table()[0].api, "ORVA.ZEF.Server");
    EXPECT_STREQ(module->Table()[0].method, "get");
    orvahost::Registry registry;
    EXPECT_TRUE(registry.Bind(*module, &error)) << error;
    EXPECT_EQ(registry.size(), 2u);
    dlclose(foreign);
}

}  // namespace
