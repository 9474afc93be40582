#pragma once

// Loads the built libZEFServer.so through our host's loader, as the
// appliance's host would, and gives each test a fresh simulated appliance.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "host/host.h"

namespace zeftest {

// A temporary simulated appliance, removed when the object goes.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    const std::string& Path() const { return path_; }
    // Reads or writes a file under the root (an appliance path like "/etc/x").
    std::string Read(const std::string& appliancePath) const;
    void Write(const std::string& appliancePath, const std::string& content) const;

private:
    std::string path_;
};

// The module, loaded once per test program.
const orvahost::Module& LoadedModule();
APIHandler Handler(const std::string& method);

// Calls a handler of the loaded module and returns every reply it made.
std::vector<orvahost::Reply> Call(const std::string& method, const Json::Value& params);

// A shell command's exit status (-1 when it did not exit) and its output.
struct CommandRun {
    int status;
    std::string out;
};
CommandRun RunCommand(const std::string& command);

// A file-size limit for a program under test, and a service map over it
// (comment lines only), so that the program's rewrite of the map is the
// write that fails, not the start of a sanitizer's runtime. The map stays
// under the longest state file the appliance reads, so its read succeeds.
constexpr std::size_t kFileSizeLimit = 16 * 1024;
std::string PaddedServiceMap();

// Parses JSON text written in a test; fails the test on a typo.
Json::Value J(const std::string& text);

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<TempRoot> root_;
};

}  // namespace zeftest
