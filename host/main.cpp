// zefhost: loads web API modules as the appliance's host does and answers
// requests given on the command line, one reply envelope per line, or, with
// --serve, requests over HTTP until SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/http_server.h"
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
// Serving mode: the listener failed after it had started.
constexpr int kExitServeFailed = 1;

const char kUsage[] =
    "usage: zefhost [--root DIR] [--module PATH]... [REQUEST [-- REQUEST]...]\n"
    "       zefhost [--root DIR] [--module PATH]... --serve [--address ADDR] [--port N]\n"
    "  REQUEST is API VERSION METHOD [NAME=JSON]...; without one: ORVA.ZEF.Server 1 get\n"
    "  --root DIR     the simulated appliance's root folder (else $ORVA_SIM_ROOT)\n"
    "  --module PATH  a module to load (repeatable; default: the built libZEFServer.so)\n"
    "  --serve        answer HTTP requests (GET or POST /api) until SIGINT or SIGTERM\n"
    "  --address ADDR address to listen on (default 127.0.0.1)\n"
    "  --port N       port to listen on (default 5080; 0 picks a free one)\n"
    "Each reply is printed as one JSON line. Parameter values are JSON: enable=true,\n"
    "name='\"text\"', list='[\"a\",\"b\"]'. Exit status: 0 when every request succeeded,\n"
    "1 when one was answered with an error, 2 on a usage or load problem.\n"
    "Serving prints 'listening on ADDR:PORT' once bound, logs one line per request to\n"
    "stderr, and exits 0 after a signal stopped it.\n";

struct CommandLine {
    std::vector<std::string> modules;
    std::vector<std::vector<std::string>> requests;
    bool serve = false;
    bool listenGiven = false;
    std::string address = orvahost::kDefaultHttpAddress;
    int port = orvahost::kDefaultHttpPort;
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
        if (option == "--serve") {
            line->serve = true;
            continue;
        }
        if (i + 1 >= argc) {
            *problem = option + " needs a value";
            return false;
        }
        if (option == "--root") {
            setenv(kRootVariable, argv[++i], 1);
        } else if (option == "--module") {
            line->modules.push_back(argv[++i]);
        } else if (option == "--address") {
            line->address = argv[++i];
            line->listenGiven = true;
        } else if (option == "--port") {
            const std::string text = argv[++i];
            char* end = nullptr;
            errno = 0;
            const long port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || errno != 0 || port < 0 || port > UINT16_MAX) {
                *problem = "--port needs a number from 0 to 65535, not '" + text + "'";
                return false;
            }
            line->port = static_cast<int>(port);
            line->listenGiven = true;
        } else {
            *problem = "unknown option " + option;
            return false;
        }
    }
    if (line->serve) {
        if (i < argc) {
            *problem = "--serve answers HTTP requests only; drop '" + std::string(argv[i]) + "'";
            return false;
        }
        return true;
    }
    if (line->listenGiven) {
        *problem = "--address and --port need --serve";
        return false;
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

// Answers one request; the envelope goes to stdout, any problem to stderr.
bool Answer(const orvahost::Registry& registry, const std::vector<std::string>& words) {
    if (words.size() < 3) {
        std::cerr << "zefhost: a request needs API, VERSION and METHOD\n";
        std::cout << orvahost::ErrorEnvelope(orvahost::kErrorBadParameter) << std::endl;
        return false;
    }
    int version = 0;
    if (!orvahost::ParseVersion(words[1], &version)) {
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

// Turns SIGINT and SIGTERM into a call on a thread of its own, so that the
// stop runs as ordinary code and not in a signal handler. The signals must
// be blocked in every thread, which BlockStopSignals() does for the threads
// started after it.
class SignalStopper {
public:
    explicit SignalStopper(std::function<void(int)> onSignal)
        : onSignal_(std::move(onSignal)), waiter_([this] { Wait(); }) {}
    ~SignalStopper() {
        // Wakes a waiter that no signal has woken yet; one that already
        // returned is still joinable, so the signal goes nowhere.
        done_ = true;
        pthread_kill(waiter_.native_handle(), SIGTERM);
        waiter_.join();
    }
    SignalStopper(const SignalStopper&) = delete;
    SignalStopper& operator=(const SignalStopper&) = delete;

    static sigset_t StopSignals() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        return signals;
    }
    static bool BlockStopSignals() {
        const sigset_t signals = StopSignals();
        return pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;
    }

private:
    void Wait() {
        const sigset_t signals = StopSignals();
        int number = 0;
        if (sigwait(&signals, &number) == 0 && !done_) {
            onSignal_(number);
        }
    }

    std::function<void(int)> onSignal_;
    std::atomic<bool> done_{false};
    std::thread waiter_;
};

int Serve(const orvahost::Registry& registry, const CommandLine& line) {
    // One insertion per line: the stream writes each as a whole, so lines
    // from the worker threads and the stopper never mix.
    orvahost::HttpServer server(registry,
                                [](const std::string& entry) { std::cerr << entry + "\n"; });
    std::string error;
    if (!server.Bind(line.address, line.port, &error)) {
        std::cerr << "zefhost: " << error << "\n";
        return kExitUsage;
    }
    std::cout << "listening on " << server.Endpoint() << std::endl;
    bool ok = false;
    {
        SignalStopper stopper([&server](int number) {
            std::cerr << "zefhost: signal " + std::to_string(number) + ", stopping\n";
            server.Stop();
        });
        ok = server.Serve();
    }
    if (!ok) {
        std::cerr << "zefhost: the listener on " << server.Endpoint() << " failed\n";
        return kExitServeFailed;
    }
    return kExitOk;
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
    if (line.serve) {
        // Before any thread exists, so that every thread inherits the mask
        // and only the stopper's sigwait() ever takes these signals.
        if (!SignalStopper::BlockStopSignals()) {
            std::cerr << "zefhost: cannot block SIGINT and SIGTERM\n";
            return kExitUsage;
        }
        // A client that hangs up before its reply is written must cost only
        // that reply, not the process.
        signal(SIGPIPE, SIG_IGN);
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
    if (line.serve) {
        // The server and its threads end inside Serve(), before the modules
        // unload with `modules`.
        return Serve(registry, line);
    }

    bool allSucceeded = true;
    for (const auto& request : line.requests) {
        allSucceeded = Answer(registry, request) && allSucceeded;
    }
    return allSucceeded ? kExitOk : kExitErrorReply;
}
