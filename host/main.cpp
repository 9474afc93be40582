// zefhost: loads web API modules as the appliance's host does and answers
// requests given on the command line, one reply envelope per line.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/params.h"

namespace {

constexpr char kDefaultApi[] = "ORVA.ZEF.Server";
constexpr char kDefaultVersion[] = "1";
constexpr char kDefaultMethod[] = "get";
constexpr char kRootVariable[] = "ORVA_SIM_ROOT";
constexpr char kRequestSeparator[] = "--";

constexpr int kExitOk = 0;
constexpr int kExitErrorReply = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: zefhost [--root DIR] [--module PATH]... [REQUEST [-- REQUEST]...]\n"
    "  REQUEST is API VERSION METHOD [NAME=JSON]...; without one: ORVA.ZEF.Server 1 get\n"
    "  --root DIR     the simulated appliance's root folder (else $ORVA_SIM_ROOT)\n"
    "  --module PATH  a module to load (repeatable; default: the built libZEFServer.so)\n"
    "Each reply is printed as one JSON line. Parameter values are JSON: enable=true,\n"
    "name='\"text\"', list='[\"a\",\"b\"]'. Exit status: 0 when every request succeeded,\n"
    "1 when one was answered with an error, 2 on a usage or load problem.\n";

struct CommandLine {
    std::vector<std::string> modules;
    std::vector<std::vector<std::string>> requests;
};

int Usage(const std::string& problem) {
    std::cerr << "zefhost: " << problem << "\n" << kUsage;
    return kExitUsage;
}

bool ParseCommandLine(int argc, char** argv, CommandLine* line, std::string* problem) {
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0 && std::strlen(argv[i]) > 2; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            *problem = "help";
            return false;
        }
        if (i + 1 >= argc) {
            *problem = option + " needs a value";
            return false;
        }
        if (option == "--root") {
            setenv(kRootVariable, argv[++i], 1);
        } else if (option == "--module") {
            line->modules.push_back(argv[++i]);
        } else {
            *problem = "unknown option " + option;
            return false;
        }
    }
    std::vector<std::string> current;
    for (; i < argc; ++i) {
        if (argv[i] == std::string(kRequestSeparator)) {
            line->requests.push_back(current);
            current.clear();
        } else {
            current.push_back(argv[i]);
        }
    }
    if (!current.empty() || line->requests.empty()) {
        line->requests.push_back(current);
    }
    for (auto& request : line->requests) {
        if (request.empty()) {
            request = {kDefaultApi, kDefaultVersion, kDefaultMethod};
        }
    }
    return true;
}

bool ParseVersion(const std::string& text, int* version) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > INT32_MAX) {
        return false;
    }
    *version = static_cast<int>(value);
    return true;
}

// Answers one request; the envelope goes to stdout, any problem to stderr.
bool Answer(const orvahost::Registry& registry, const std::vector<std::string>& words) {
    if (words.size() < 3) {
        std::cerr << "zefhost: a request needs API, VERSION and METHOD\n";
        std::cout << orvahost::ErrorEnvelope(orvahost::kErrorBadParameter) << std::endl;
        return false;
    }
    int version = 0;
    if (!ParseVersion(words[1], &version)) {
        std::cerr << "zefhost: version '" << words[1] << "' is not a number\n";
        std::cout << orvahost::ErrorEnvelope(orvahost::kErrorVersionNotSupported) << std::endl;
        return false;
    }
    orvahost::Request request;
    for (std::size_t i = 3; i < words.size(); ++i) {
        const std::string& word = words[i];
        const std::size_t equals = word.find('=');
        Json::Value value;
        std::string why;
        if (equals == std::string::npos || equals == 0) {
            std::cerr << "zefhost: parameter '" << word << "' is not NAME=JSON\n";
            std::cout << orvahost::ErrorEnvelope(orvahost::kErrorBadParameter) << std::endl;
            return false;
        }
        if (!orvahost::ParseJson(word.substr(equals + 1), &value, &why)) {
            std::cerr << "zefhost: parameter " << word.substr(0, equals)
                      << " is not valid JSON: " << why << "\n";
            std::cout << orvahost::ErrorEnvelope(orvahost::kErrorBadParameter) << std::endl;
            return false;
        }
        request.Set(word.substr(0, equals), value);
    }
    const orvahost::Outcome outcome = registry.Dispatch(words[0], version, words[2], request);
    if (!outcome.problem.empty()) {
        std::cerr << "zefhost: " << outcome.problem << "\n";
    }
    std::cout << orvahost::Envelope(outcome.reply) << std::endl;
    return outcome.reply.success;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    std::string problem;
    if (!ParseCommandLine(argc, argv, &line, &problem)) {
        if (problem == "help") {
            std::cout << kUsage;
            return kExitOk;
        }
        return Usage(problem);
    }
    if (line.modules.empty()) {
        line.modules.push_back(ZEF_DEFAULT_MODULE);
    }

    std::vector<std::unique_ptr<orvahost::Module>> modules;
    orvahost::Registry registry;
    for (const std::string& path : line.modules) {
        std::string error;
        std::unique_ptr<orvahost::Module> module = orvahost::Module::Load(path, &error);
        if (!module || !registry.Bind(*module, &error)) {
            std::cerr << "zefhost: " << error << "\n";
            return kExitUsage;
        }
        modules.push_back(std::move(module));
    }

    bool allSucceeded = true;
    for (const auto& request : line.requests) {
        allSucceeded = Answer(registry, request) && allSucceeded;
    }
    return allSucceeded ? kExitOk : kExitErrorReply;
}
