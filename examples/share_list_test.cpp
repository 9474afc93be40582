// The example module's own test, written as another module's developer
// writes one with the installed module test kit (ZEFServer::Host): load
// libZEFServer and the module with the host library, bind their tables,
// call methods on a simulated appliance in a temporary folder and compare
// the reply envelopes.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "host/host.h"
#include "platform/orvasim.h"
#include "util/error.h"
#include "util/param.h"

namespace {

// Drives the example module and the server module through the host library, as JSON text in and
// JSON text out. The fixture sets up a simulated appliance, loads both modules and binds their
// tables in one registry, so a request is routed by its API name. Ask then parses the parameters,
// dispatches the call and returns the reply envelope, which the tests compare as a whole string.
// The simulator's root is shared process state, which is why each test brings its own appliance
// and resets the root afterwards.
constexpr char kServerApi[] = "ORVA.ZEF.Server";
constexpr char kExampleApi[] = "ORVA.ZEF.Example";
constexpr int kVersion = 1;

// A fresh default appliance in a temporary folder, removed afterwards.
class TemporaryAppliance {
public:
    TemporaryAppliance() {
        // The string must be writable: mkdtemp replaces the six X characters in place, and the
        // result becomes the path to remove later.
        std::string pattern = (std::filesystem::temp_directory_path() / "zef-kit-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
        std::string error;
        if (!orvasim::InitRoot(path_, &error)) {
            throw std::runtime_error("cannot create the appliance: " + error);
        }
        orvasim::SetRoot(path_);
    }
    ~TemporaryAppliance() {
        orvasim::SetRoot("");
        std::filesystem::remove_all(path_);
    }
    // A copy would be a second owner of the folder: the first one destroyed would delete it and
    // reset the root under the other.
    TemporaryAppliance(const TemporaryAppliance&) = delete;
    TemporaryAppliance& operator=(const TemporaryAppliance&) = delete;

private:
    std::string path_;
};

Json::Value Parse(const std::string& text) {
    Json::Value value;
    std::string error;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &error)) {
        // This failure is not fatal: the test is marked failed but goes on with whatever value the
        // reader left.
        ADD_FAILURE() << "bad JSON in test: " << text << ": " << error;
    }
    return value;
}

// Both modules loaded and bound as the appliance's host holds them, on a
// fresh appliance for each test.
class ShareList : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        server_ = orvahost::Module::Load(ZEF_SERVER_MODULE, &error);
        // A failed ASSERT leaves SetUp at once and the test body is not run, so the null module is
        // never dereferenced by Bind below.
        ASSERT_NE(server_, nullptr) << error;
        example_ = orvahost::Module::Load(ZEF_EXAMPLE_MODULE, &error);
        ASSERT_NE(example_, nullptr) << error;
        ASSERT_TRUE(registry_.Bind(*server_, &error)) << error;
        ASSERT_TRUE(registry_.Bind(*example_, &error)) << error;
    }

    // The envelope the host would send back for one request.
    std::string Ask(const char* api, const char* method, const char* params) const {
        orvahost::Request request(Parse(params));
        return orvahost::Envelope(registry_.Dispatch(api, kVersion, method, request).reply);
    }

    // Declared first so that it is built before SetUp loads a module and destroyed last, after the
    // registry and then both modules are gone.
    TemporaryAppliance appliance_;
    std::unique_ptr<orvahost::Module> server_;
    std::unique_ptr<orvahost::Module> example_;
    orvahost::Registry registry_;
};

TEST_F(ShareList, AnswersBesideTheServerModule) {
    struct Case {
        const char* name;
        const char* api;
        const char* method;
        const char* params;
        std::string envelope;
    };
    // The comparison is exact, so member order counts too. With a limit, "total" is the length of
    // the page: limit 2 gives 2. With limit 0 it is the whole catalogue, 5, with no page or
    // offset. Media's 4294967296 is 2 to the power 32, so the size must also survive beyond 32
    // bits.
    const Case cases[] = {
        {"server get on a fresh appliance", kServerApi, "get", "{}",
         R"({"success":true,"data":{"enable":false,"is_multi_client":true}})"},
        {"largest two shares with their details", kExampleApi, "list",
         R"({"sort_by":"size","sort_direction":"desc","limit":2,"additional":["size_detail"]})",
         R"({"success":true,"data":{"offset":0,"shares":[)"
         R"({"additional":{"size_detail":{"files":860,"quota":0}},"name":"Media",)"
         R"("size":4294967296,"volume":"/volume2"},)"
         R"({"additional":{"size_detail":{"files":9731,"quota":2147483648}},"name":"photos",)"
         R"("size":1610612736,"volume":"/volume2"}],"total":2}})"},
        {"count only", kExampleApi, "list", R"({"limit":0})",
         R"({"success":true,"data":{"total":5}})"},
        {"negative offset refused", kExampleApi, "list", R"({"offset":-1})",
         R"({"success":false,"error":{"code":)" + std::to_string(ORVA_ZEF::kParamWrongType) + "}}"},
        {"unknown method", kExampleApi, "remove", "{}",
         R"({"success":false,"error":{"code":)" + std::to_string(orvahost::kErrorNoSuchMethod) +
             "}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ask(c.api, c.method, c.params), c.envelope);
    }
}

TEST_F(ShareList, ServerSwitchChangesTheAppliance) {
    // The get must follow the set on the same appliance: it proves the change was kept, and
    // "status" appears only now that the server is enabled.
    EXPECT_EQ(Ask(kServerApi, "set", R"({"enable":true})"), R"({"success":true,"data":null})");
    EXPECT_EQ(Ask(kServerApi, "get", "{}"),
              R"({"success":true,"data":{"enable":true,"is_multi_client":true,"status":"idle"}})");
    EXPECT_EQ(orvasim::LiveStatusRecords(), 0);
    EXPECT_EQ(orvasim::HeldSettingsLocks(), 0);
}

}  // namespace
