/*
 * Gives each test a temporary folder set up as a simulated appliance, and calls the module's
 * handlers through a table loaded once per process. ModuleTest points the simulation at a new root
 * before each test, then checks for leftover records and locks before detaching and deleting it.
 * Call finds a handler by method name, runs it on a request built from JSON and returns the
 * replies.
 */
#include "tests/support/module_fixture.h"

#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/params.h"
#include "platform/orvasim.h"
#include "tests/support/syslog_capture.h"

namespace zeftest {

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

}  // namespace

TempRoot::TempRoot() {
    std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    pattern += "/zef-test-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so it needs a writable, terminated
    // buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = buffer.data();
    std::string error;
    if (!orvasim::InitRoot(path_, &error)) {
        throw std::runtime_error("InitRoot failed: " + error);
    }
}

TempRoot::~TempRoot() {
    // FTW_DEPTH visits a folder's contents first, as remove needs it empty; FTW_PHYS keeps the
    // walk from following links out of the root.
    nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempRoot::Read(const std::string& appliancePath) const {
    std::ifstream in(path_ + appliancePath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void TempRoot::Write(const std::string& appliancePath, const std::string& content) const {
    std::ofstream out(path_ + appliancePath, std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + appliancePath);
    }
}

const orvahost::Module& LoadedModule() {
    // The released pointer is never deleted, so the module stays loaded until the process exits.
    // If loading throws, the static remains uninitialised and the next call tries again.
    static orvahost::Module* module = [] {
        std::string error;
        std::unique_ptr<orvahost::Module> loaded = orvahost::Module::Load(ZEF_MODULE_PATH, &error);
        if (!loaded) {
            throw std::runtime_error(error);
        }
        return loaded.release();
    }();
    return *module;
}

APIHandler Handler(const std::string& method) {
    // The table has no length; an entry with a null api marks its end.
    for (const APIEntry* entry = LoadedModule().Table(); entry->api != nullptr; ++entry) {
        if (method == entry->method) {
            return entry->handler;
        }
    }
    throw std::runtime_error("no handler for " + method);
}

std::vector<orvahost::Reply> Call(const std::string& method, const Json::Value& params) {
    orvahost::Request request(params);
    orvahost::Response response;
    Handler(method)(&request, &response);
    return response.Replies();
}

CommandRun RunCommand(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return CommandRun{-1, ""};
    }
    CommandRun run{-1, ""};
    std::array<char, 4096> buffer;
    std::size_t n;
    // Output is drained before pclose, which waits for the command and would otherwise cut off one
    // still writing.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        run.out.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string PaddedServiceMap() {
    std::string map;
    // The limit doubled is 32768 bytes; at 44 bytes a line, the loop stops after 745 lines, at
    // 32780.
    while (map.size() <= 2 * kFileSizeLimit) {
        map += "# padding, kept by every rewrite of the map\n";
    }
    return map;
}

Json::Value J(const std::string& text) {
    Json::Value value;
    std::string error;
    if (!orvahost::ParseJson(text, &value, &error)) {
        ADD_FAILURE() << "bad JSON in test: " << text << ": " << error;
    }
    return value;
}

void ModuleTest::SetUp() {
    root_ = std::make_unique<TempRoot>();
    orvasim::SetRoot(root_->Path());
    orvasim::Reset();
    ClearLog();
}

// The leak checks come before Reset, while the counts are still those the test left. The folder is
// deleted last, once the simulation no longer points to it.
void ModuleTest::TearDown() {
    EXPECT_EQ(orvasim::LiveStatusRecords(), 0) << "a status record was not released";
    EXPECT_EQ(orvasim::HeldSettingsLocks(), 0) << "the settings lock is still held";
    orvasim::Reset();
    orvasim::SetRoot("");
    root_.reset();
}

}  // namespace zeftest
