// zefhost: loads web API modules as the appliance's host does and answers
// requests given on the command line, one reply envelope per line, or, with
// --serve, requests over HTTP until SIGHUP, SIGINT or SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/check.h"
#include "host/error_text.h"
#include "host/host.h"
#include "host/http_front.h"
#include "host/http_server.h"
#include "host/last_words.h"
#include "host/log.h"
#include "host/params.h"
#include "host/serve/hand_on.h"
#include "host/serve_main.h"
#include "platform/orvasim.h"
#include "zefserver_version.h"

namespace {

using orvahost::kExitUsage;
using orvahost::kProgram;

constexpr char kDefaultApi[] = "ORVA.ZEF.Server";
constexpr char kDefaultVersion[] = "1";
constexpr char kDefaultMethod[] = "get";
constexpr char kRequestSeparator[] = "--";

constexpr int kExitOk = 0;
constexpr int kExitErrorReply = 1;
constexpr std::int64_t kMaxBodyLimit = 16 * 1024 * 1024;
constexpr std::int64_t kMaxHandlerThreads = 1024;
constexpr std::int64_t kMaxCheckTimeout = 3600;
constexpr std::int64_t kMaxQueueWaitSeconds = 3600;

const char kUsageHead[] =
    "Usage: zefhost [OPTION]... [REQUEST [-- REQUEST]...]\n"
    "  or:  zefhost [OPTION]... --serve [SERVE OPTION]...\n"
    "  or:  zefhost [--module PATH]... --check [CHECK OPTION]...\n"
    "Load web API modules as the appliance's host does and answer requests given\n"
    "on the command line, or, with --serve, requests over HTTP.\n"
    "\n"
    "A REQUEST is API VERSION METHOD [NAME=VALUE]...; without one:\n"
    "ORVA.ZEF.Server 1 get. A VALUE that is one complete JSON text is that value\n"
    "(enable=true, n=5, list='[\"a\",\"b\"]', name='\"5\"'); any other text is a\n"
    "string (name=abc). Each reply is printed as one JSON line.\n"
    "\n";
// After the options.
const char kUsageTail[] =
    "\n"
    "Serving prints 'listening on http://ADDR:PORT/#token=TOKEN' once bound, as\n"
    "the first line on stdout: open it in a browser for the control page. Every\n"
    "/api request must carry the header 'Authorization: Bearer TOKEN'. The token\n"
    "is 128 random bits, new at each start. One line per request goes to stderr.\n"
    "\n"
    "An error reply's envelope goes to stdout as it is; the sentence that says what\n"
    "its code means goes to stderr.\n"
    "\n"
    "The check loads each module in a child process first, then calls every method\n"
    "of the loaded modules in child processes, each the leader of a process group of\n"
    "its own: each single call in a child of its own, each run of many calls in one.\n"
    "A method is called without parameters, with each parameter it reads given every\n"
    "JSON type in turn, and with an unknown one. Each call must make exactly one\n"
    "reply, throw nothing, not crash, return in time, leave stdout open where it\n"
    "was, write nothing to it, reply with valid UTF-8 JSON and leave no process\n"
    "behind; 10000 calls must not grow the heap, the descriptors, the mappings or\n"
    "the threads, 8 threads calling one method at once must each still get one reply\n"
    "per call, and so must 8 threads calling the module's methods mixed. The table\n"
    "must end with its all-zero record within gTable, hold only complete records and\n"
    "bind no method twice. One line per finding goes to stdout, naming the module,\n"
    "the API, version and method, the rule broken and the input that broke it, and\n"
    "one for each method none of whose calls succeeded; a summary goes to stderr\n"
    "with each method's calls and successes and the runs the time limit cut short.\n"
    "A child past its time is killed with all it started. The children run with\n"
    "HOME, TMPDIR, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME,\n"
    "XDG_RUNTIME_DIR and ORVA_SIM_ROOT in a scratch folder that holds the check's own\n"
    "simulated appliance and is removed at the end, also on SIGTERM, SIGHUP or\n"
    "SIGINT; other variables pass as they are (--check-env points them there). The\n"
    "check contains mistakes; it is no sandbox against a module written to deceive\n"
    "it.\n"
    "\n"
    "Exit status: 0 when every request succeeded (or serving stopped on a\n"
    "signal, or the check found nothing), 1 when one was answered with an error\n"
    "(or the check found a module that breaks the contract), 2 on a usage or load\n"
    "problem.\n";

// The serving options, and the rest.
struct CommandLine : orvahost::ServeOptions {
    bool help = false;
    bool version = false;
    bool listMethods = false;
    bool rootGiven = false;
    bool check = false;
    int checkTimeout = orvahost::check::kDefaultTimeoutSeconds;
    bool checkTimeoutGiven = false;
    std::vector<std::string> checkEnvironment;  // --check-env NAME=VALUE, in order
    bool json = false;
    std::vector<std::string> checkCalls;                 // --check-call, as given
    std::vector<orvahost::check::SetupCall> setupCalls;  // the same, read
    std::vector<std::string> modules;
    std::vector<std::vector<std::string>> requests;
    bool serve = false;
    std::vector<std::string> serveOptions;  // given, for the check that --serve is there
};

int Usage(const std::string& problem) {
    std::cerr << kProgram << ": " << problem << "\n"
              << "Try 'zefhost --help' for more information.\n";
    return kExitUsage;
}

// "-x", "--name": an option, not a request word. Negative numbers and
// NAME=VALUE words whose name starts with one dash are request words.
bool LooksLikeOption(const std::string& word) {
    if (word.size() < 2 || word[0] != '-' || word == kRequestSeparator) {
        return false;
    }
    if (word[1] >= '0' && word[1] <= '9') {
        return false;
    }
    return word[1] == '-' || word.find('=') == std::string::npos;
}

bool ParseNumberOption(const std::string& option, const std::string& text, std::int64_t min,
                       std::int64_t max, std::int64_t* value, std::string* problem) {
    if (!orvahost::ParseBounded(text, min, max, value)) {
        *problem = option + " needs a number from " + std::to_string(min) + " to " +
                   std::to_string(max) + ", not '" + text + "'";
        return false;
    }
    return true;
}

// Sets what one option says; `value` is the word after it ("" for a flag).
using OptionAction = bool (*)(const std::string& value, CommandLine* line, std::string* problem);

enum class Section { kGeneral, kServing, kCheck };

// A module named without a slash is looked up by dlopen in the library
// folders, never in the current one: a file of that name here is meant.
std::string ModulePath(const std::string& name) {
    struct stat info {};
    if (name.find('/') == std::string::npos && stat(name.c_str(), &info) == 0 &&
        S_ISREG(info.st_mode)) {
        return "./" + name;
    }
    return name;
}

// The CLI takes a version as the log and the page write it, "v1", too.
std::string VersionNumber(const std::string& word) {
    return word.size() > 1 && word[0] == 'v' ? word.substr(1) : word;
}

// One option, for the parser and for --help alike.
struct Option {
    const char* name;
    const char* alias;  // a short spelling, or null
    const char* value;  // the value's name in the help; null: the option takes none
    Section section;
    bool needsServe;
    // Lines of the help after the first each start with a line break.
    const char* help;
    OptionAction apply;
};

const Option kOptions[] = {
    {"--root", nullptr, "DIR", Section::kGeneral, false,
     "the simulated appliance's root folder (else\n$ORVA_SIM_ROOT, else the default one)",
     [](const std::string& value, CommandLine* line, std::string* problem) {
         if (value.empty()) {
             *problem = "--root needs a folder, not an empty word";
             return false;
         }
         line->rootGiven = true;
         orvasim::SetRoot(value);
         return true;
     }},
    {"--module", nullptr, "PATH", Section::kGeneral, false,
     "a module to load (repeatable; default: the\ninstalled libZEFServer.so.1, or the built one)",
     [](const std::string& value, CommandLine* line, std::string*) {
         line->modules.push_back(ModulePath(value));
         return true;
     }},
    {"--list-methods", nullptr, nullptr, Section::kGeneral, false,
     "print every bound method as API, VERSION, METHOD and\nthe module's file, one per line, "
     "tab-separated",
     [](const std::string&, CommandLine* line, std::string*) {
         line->listMethods = true;
         return true;
     }},
    {"--help", "-h", nullptr, Section::kGeneral, false, "print this help and exit",
     [](const std::string&, CommandLine* line, std::string*) {
         line->help = true;
         return true;
     }},
    {"--version", nullptr, nullptr, Section::kGeneral, false, "print the version and exit",
     [](const std::string&, CommandLine* line, std::string*) {
         line->version = true;
         return true;
     }},
    {"--serve", nullptr, nullptr, Section::kServing, false,
     "answer HTTP requests (GET or POST /api) until SIGHUP,\nSIGINT or SIGTERM",
     [](const std::string&, CommandLine* line, std::string*) {
         line->serve = true;
         return true;
     }},
    {"--address", nullptr, "ADDR", Section::kServing, true,
     "address to listen on (default 127.0.0.1)",
     [](const std::string& value, CommandLine* line, std::string*) {
         line->address = value;
         return true;
     }},
    {"--port", nullptr, "N", Section::kServing, true,
     "port to listen on (default 5080; 0 picks a free one)",
     [](const std::string& value, CommandLine* line, std::string* problem) {
         std::int64_t number = 0;
         if (!ParseNumberOption("--port", value, 0, UINT16_MAX, &number, problem)) {
             return false;
         }
         line->port = static_cast<int>(number);
         return true;
     }},
    {"--token-file", nullptr, "FILE", Section::kServing, true,
     "take the token from FILE (the user's own, not\nreadable by group or others) instead of a "
     "fresh one",
     [](const std::string& value, CommandLine* line, std::string*) {
         line->tokenFile = value;
         return true;
     }},
    {"--no-auth", nullptr, nullptr, Section::kServing, true,
     "ask no token (only on a loopback address)",
     [](const std::string&, CommandLine* line, std::string*) {
         line->noAuth = true;
         return true;
     }},
    {"--allow-host", nullptr, "NAME[:PORT]", Section::kServing, true,
     "accept NAME in the Host header too (repeatable);\nwith :PORT, only with that port, as a "
     "tunnel\nor proxy forwards it",
     [](const std::string& value, CommandLine* line, std::string* problem) {
         if (!orvahost::CheckAllowedHost(value, problem)) {
             return false;
         }
         line->allowedHosts.push_back(value);
         return true;
     }},
    {"--body-limit", nullptr, "N", Section::kServing, true,
     "largest request body in bytes (default 65536)",
     [](const std::string& value, CommandLine* line, std::string* problem) {
         std::int64_t number = 0;
         if (!ParseNumberOption("--body-limit", value, 1, kMaxBodyLimit, &number, problem)) {
             return false;
         }
         line->bodyLimit = static_cast<std::size_t>(number);
         return true;
     }},
    {"--max-connections", nullptr, "N", Section::kServing, true,
     "most connections open at once (default 1024, or\nfewer when the open-file limit is lower)",
     [](const std::string& value, CommandLine* line, std::string* problem) {
         return ParseNumberOption("--max-connections", value, 1, INT32_MAX, &line->maxConnections,
                                  problem);
     }},
    {"--handler-threads", nullptr, "N", Section::kServing, true,
     "handler calls that run at once (default twice\nthe cores, at least 4)",
     [](const std::string& value, CommandLine* line, std::string* problem) {
         std::int64_t number = 0;
         if (!ParseNumberOption("--handler-threads", value, 1, kMaxHandlerThreads, &number,
                                problem)) {
             return false;
         }
         line->handlerThreads = static_cast<unsigned>(number);
         return true;
     }},
    {"--queue-wait", nullptr, "SECONDS", Section::kServing, true,
     "longest a call waits for a handler thread; then\nit is answered 503, never made (default 2)",
     [](const std::string& value, CommandLine* line, std::string* problem) {
         std::int64_t seconds = 0;
         if (!ParseNumberOption("--queue-wait", value, 1, kMaxQueueWaitSeconds, &seconds,
                                problem)) {
             return false;
         }
         line->queueWait = std::chrono::seconds(seconds);
         return true;
     }},
    {"--check", nullptr, nullptr, Section::kCheck, false,
     "check the modules (default: libZEFServer) against\nthe host's contract instead of "
     "answering requests",
     [](const std::string&, CommandLine* line, std::string*) {
         line->check = true;
         return true;
     }},
    {"--check-timeout", nullptr, "SECONDS", Section::kCheck, false,
     "longest a call may take before the check reports\nit (default 5)",
     [](const std::string& value, CommandLine* line, std::string* problem) {
         std::int64_t number = 0;
         if (!ParseNumberOption("--check-timeout", value, 1, kMaxCheckTimeout, &number, problem)) {
             return false;
         }
         line->checkTimeout = static_cast<int>(number);
         line->checkTimeoutGiven = true;
         return true;
     }},
    {"--check-call", nullptr, "'API VERSION METHOD [NAME=VALUE]...'", Section::kCheck, false,
     "a call made first, on the check's fresh state\n(repeatable; values without blanks); "
     "its\nparameters are tried first in its method's sweep",
     [](const std::string& value, CommandLine* line, std::string*) {
         line->checkCalls.push_back(value);
         return true;
     }},
    {"--json", nullptr, nullptr, Section::kCheck, false,
     "write each finding and each method's summary as\none JSON object a line on stdout",
     [](const std::string&, CommandLine* line, std::string*) {
         line->json = true;
         return true;
     }},
    {"--check-env", nullptr, "NAME=VALUE", Section::kCheck, false,
     "set a variable for the module's code during the\ncheck (repeatable); {scratch} in VALUE is "
     "the\ncheck's scratch folder, removed at the end",
     [](const std::string& value, CommandLine* line, std::string* problem) {
         const std::size_t equals = value.find('=');
         if (equals == 0 || equals == std::string::npos) {
             *problem = "--check-env needs NAME=VALUE, not '" + value + "'";
             return false;
         }
         line->checkEnvironment.push_back(value);
         return true;
     }},
};

// Where an option's help starts in --help.
constexpr std::size_t kHelpColumn = 25;

const Option* FindOption(const std::string& word) {
    for (const Option& option : kOptions) {
        if (word == option.name || (option.alias != nullptr && word == option.alias)) {
            return &option;
        }
    }
    return nullptr;
}

std::string OptionLines(Section section) {
    std::string lines;
    for (const Option& option : kOptions) {
        if (option.section != section) {
            continue;
        }
        std::string label = "  ";
        label += option.alias != nullptr ? std::string(option.alias) + ", " : "";
        label += option.name;
        label += option.value != nullptr ? std::string(" ") + option.value : "";
        // A label too long for its column gets a line of its own.
        label += label.size() < kHelpColumn ? std::string(kHelpColumn - label.size(), ' ')
                                            : "\n" + std::string(kHelpColumn, ' ');
        std::string help = option.help;
        for (std::size_t at = help.find('\n'); at != std::string::npos;
             at = help.find('\n', at + 1)) {
            help.insert(at + 1, kHelpColumn, ' ');
        }
        lines += label + help + "\n";
    }
    return lines;
}

std::string HelpText() {
    return std::string(kUsageHead) + "Options:\n" + OptionLines(Section::kGeneral) +
           "\nServing options:\n" + OptionLines(Section::kServing) + "\nCheck options:\n" +
           OptionLines(Section::kCheck) + kUsageTail;
}

// One option at argv[*i] (and its value); false with a problem.
bool ParseOption(int argc, char** argv, int* i, CommandLine* line, std::string* problem) {
    const std::string word = argv[*i];
    const Option* option = FindOption(word);
    if (option == nullptr) {
        *problem = "unknown option " + word;
        return false;
    }
    std::string value;
    if (option->value != nullptr) {
        if (*i + 1 >= argc) {
            *problem = word + " needs a value";
            return false;
        }
        value = argv[++*i];
    }
    if (option->needsServe) {
        line->serveOptions.push_back(word);
    }
    return option->apply(value, line, problem);
}
// The words of one request, checked before any request runs: API, VERSION,
// METHOD, then NAME=VALUE words, each name once.
bool CheckRequest(const std::vector<std::string>& words, const std::string& which,
                  std::string* problem) {
    if (words.size() < 3) {
        *problem = which + " needs API, VERSION and METHOD";
        return false;
    }
    std::set<std::string> names;
    for (std::size_t i = 3; i < words.size(); ++i) {
        const std::size_t equals = words[i].find('=');
        if (equals == std::string::npos || equals == 0) {
            *problem = which + ": parameter '" + words[i] + "' is not NAME=VALUE";
            return false;
        }
        if (!names.insert(words[i].substr(0, equals)).second) {
            *problem =
                which + ": parameter " + words[i].substr(0, equals) + " given more than once";
            return false;
        }
        std::string fieldProblem;
        if (!orvahost::CheckFieldText(words[i].substr(0, equals), words[i].substr(equals + 1),
                                      &fieldProblem)) {
            *problem = which + ": " + fieldProblem;
            return false;
        }
    }
    return true;
}

// --list-methods answers no request and serves nothing.
bool CheckListMethods(CommandLine* line, std::string* problem) {
    if (line->serve || !line->serveOptions.empty()) {
        *problem = "--list-methods and --serve exclude each other";
        return false;
    }
    if (!line->requests.empty() && !line->requests.front().empty()) {
        *problem =
            "--list-methods answers no request; drop '" + line->requests.front().front() + "'";
        return false;
    }
    line->requests.clear();
    return true;
}

// --check answers no request, serves nothing and runs on an appliance of
// its own.
bool CheckCheck(CommandLine* line, std::string* problem) {
    if (line->serve || !line->serveOptions.empty() || line->listMethods) {
        *problem = std::string("--check and ") +
                   (line->listMethods ? "--list-methods" : "--serve") + " exclude each other";
        return false;
    }
    if (line->rootGiven) {
        *problem = "--check runs on a simulated appliance of its own; drop --root";
        return false;
    }
    if (!line->requests.empty() && !line->requests.front().empty()) {
        *problem = "--check answers no request; drop '" + line->requests.front().front() + "'";
        return false;
    }
    line->requests.clear();
    for (const std::string& text : line->checkCalls) {
        std::vector<std::string> words;
        std::istringstream split(text);
        for (std::string word; split >> word;) {
            words.push_back(word);
        }
        const std::string which = "--check-call '" + text + "'";
        orvahost::check::SetupCall call;
        if (!CheckRequest(words, which, problem)) {
            return false;
        }
        if (!orvahost::ParseVersion(VersionNumber(words[1]), &call.version)) {
            *problem = which + ": '" + words[1] + "' is no version";
            return false;
        }
        call.text = text;
        call.api = words[0];
        call.method = words[2];
        call.params = Json::Value(Json::objectValue);
        for (std::size_t i = 3; i < words.size(); ++i) {
            const std::size_t equals = words[i].find('=');
            call.params[words[i].substr(0, equals)] =
                orvahost::FieldValue(words[i].substr(equals + 1));
        }
        line->setupCalls.push_back(std::move(call));
    }
    return true;
}

bool ParseCommandLine(int argc, char** argv, CommandLine* line, std::string* problem) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == kRequestSeparator) {
            ++i;  // the end of the options, not an empty request
            break;
        }
        if (!LooksLikeOption(word)) {
            break;
        }
        if (!ParseOption(argc, argv, &i, line, problem)) {
            return false;
        }
    }
    std::vector<std::string> current;
    bool separated = false;
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        if (LooksLikeOption(word)) {
            *problem = FindOption(word) != nullptr
                           ? "option " + word + " must come before the requests"
                           : "unknown option " + word;
            return false;
        }
        if (word == kRequestSeparator) {
            line->requests.push_back(current);
            current.clear();
            separated = true;
        } else {
            current.push_back(word);
        }
    }
    if (!current.empty() || (!separated && line->requests.empty())) {
        line->requests.push_back(current);
    }
    if (line->help || line->version) {
        return true;
    }
    if (line->check) {
        return CheckCheck(line, problem);
    }
    if (!line->checkCalls.empty()) {
        *problem = "--check-call needs --check";
        return false;
    }
    if (line->checkTimeoutGiven || !line->checkEnvironment.empty() || line->json) {
        *problem = std::string(line->checkTimeoutGiven           ? "--check-timeout"
                               : !line->checkEnvironment.empty() ? "--check-env"
                                                                 : "--json") +
                   " needs --check";
        return false;
    }
    if (line->listMethods) {
        return CheckListMethods(line, problem);
    }
    if (line->serve) {
        if (!line->requests.empty() && !line->requests.front().empty()) {
            *problem =
                "--serve answers HTTP requests only; drop '" + line->requests.front().front() + "'";
            return false;
        }
        line->requests.clear();
        if (line->noAuth && !line->tokenFile.empty()) {
            *problem = "--no-auth and --token-file exclude each other";
            return false;
        }
        return true;
    }
    if (!line->serveOptions.empty()) {
        *problem = line->serveOptions.front() + " needs --serve";
        return false;
    }
    if (line->requests.size() == 1 && line->requests.front().empty()) {
        line->requests.front() = {kDefaultApi, kDefaultVersion, kDefaultMethod};
    }
    for (std::size_t r = 0; r < line->requests.size(); ++r) {
        if (!CheckRequest(line->requests[r], "request " + std::to_string(r + 1), problem)) {
            return false;
        }
    }
    return true;
}

// The file name of the module that serves a method; empty when none does.
std::string ServingModule(const orvahost::Registry& registry, const std::string& api, int version,
                          const std::string& method) {
    for (const orvahost::BoundMethod& bound : registry.Methods()) {
        if (bound.api == api && bound.version == version && bound.method == method) {
            return bound.origin.substr(bound.origin.rfind('/') + 1);
        }
    }
    return "";
}

// What an error reply means, for the operator on stderr: its code's sentence
// for the API called or, for a code of the module's own, which module
// answered; then the data its handler gave, if any. The envelope on stdout
// stays what scripts read.
void SayError(const orvahost::Registry& registry, const std::string& api, int version,
              const std::string& method, const orvahost::Reply& reply) {
    const char* sentence = orvahost::ErrorSentence(reply.code, api);
    const std::string module = ServingModule(registry, api, version, method);
    if (sentence != nullptr) {
        std::cerr << kProgram << ": error " << reply.code << ": " << sentence << "\n";
    } else if (!module.empty()) {
        std::cerr << kProgram << ": error " << reply.code << " from " << module
                  << ": a code of the module's own, which its documentation explains\n";
    }
    if (!reply.data.isNull()) {
        std::cerr << kProgram << ": error " << reply.code
                  << " data: " << orvahost::ToLine(reply.data) << "\n";
    }
}

// Answers one checked request; the envelope goes to stdout, any problem and
// the error's sentence to stderr.
bool Answer(const orvahost::Registry& registry, const std::vector<std::string>& words) {
    int version = 0;
    if (!orvahost::ParseVersion(VersionNumber(words[1]), &version)) {
        std::cerr << kProgram << ": version '" << words[1] << "' is not a number\n";
        std::cout << orvahost::ErrorEnvelope(orvahost::kErrorVersionNotSupported) << std::endl;
        return false;
    }
    orvahost::Request request;
    for (std::size_t i = 3; i < words.size(); ++i) {
        const std::size_t equals = words[i].find('=');
        request.Set(words[i].substr(0, equals), orvahost::FieldValue(words[i].substr(equals + 1)));
    }
    const std::string name = orvahost::Printable(words[0], false) + " v" + std::to_string(version) +
                             " " + orvahost::Printable(words[2], false);
    orvahost::serve::CallRecord record;
    const orvahost::serve::ThisThreadsRecord recorded(record);
    const orvahost::Outcome outcome = [&] {
        const orvahost::serve::CallUnderWay mark(name);
        return registry.Dispatch(words[0], version, words[2], request);
    }();
    if (!outcome.problem.empty()) {
        std::cerr << kProgram << ": " << outcome.problem << "\n";
    }
    if (!outcome.reply.success) {
        SayError(registry, words[0], version, words[2], outcome.reply);
    }
    std::cout << orvahost::Envelope(outcome.reply) << std::endl;
    return outcome.reply.success;
}

void ListMethods(const orvahost::Registry& registry) {
    for (const orvahost::BoundMethod& bound : registry.Methods()) {
        std::cout << bound.api << '\t' << bound.version << '\t' << bound.method << '\t'
                  << bound.origin << '\n';
    }
    std::cout << std::flush;
}

// The word as the shell takes it back: quoted when it holds anything but
// plain path characters.
std::string ShellWord(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789/._-+,:@%") == std::string::npos;
    if (plain) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The simulated appliance's state files are missing: every engine or
// platform call would fail, with no word of why.
void SayIfNoAppliance() {
    const std::string root = orvasim::Root();
    if (orvasim::IsAppliance(root)) {
        return;
    }
    std::cerr << kProgram << ": no simulated appliance at " << root
              << "; create one with: orva-sim init " << ShellWord(root) << "\n";
}

// An installed zefhost loads the libZEFServer installed with it; one run from
// a build folder, the library that build made. Neither found: the installed
// path, for the message that says it is missing.
std::string DefaultModule() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return ZEF_INSTALLED_MODULE_FROM_BINDIR;
    }
    const std::filesystem::path installed =
        (self.parent_path() / ZEF_INSTALLED_MODULE_FROM_BINDIR).lexically_normal();
    const std::filesystem::path built =
        (self.parent_path() / ZEF_BUILT_MODULE_FROM_BINDIR).lexically_normal();
    if (!std::filesystem::is_regular_file(installed, error) &&
        std::filesystem::is_regular_file(built, error)) {
        return built.string();
    }
    return installed.string();
}

}  // namespace

int main(int argc, char** argv) {
    // A standard descriptor left closed would be the next one opened (a
    // socket, the log's pipe) and get whatever is written to it.
    const bool stdoutClosed = fcntl(STDOUT_FILENO, F_GETFD) == -1;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd) {
            return kExitUsage;
        }
    }
    CommandLine line;
    line.stdoutClosed = stdoutClosed;
    std::string problem;
    // Whatever kills the process from here on says so on this stderr, also
    // once serving has pointed descriptor 2 at its log.
    if (!orvahost::SayLastWords(STDERR_FILENO, &problem)) {
        std::cerr << kProgram << ": " << problem << "\n";
        return kExitUsage;
    }
    if (!ParseCommandLine(argc, argv, &line, &problem)) {
        return Usage(problem);
    }
    if (line.help) {
        std::cout << HelpText();
        return kExitOk;
    }
    if (line.version) {
        std::cout << kProgram << " " << ZEFSERVER_VERSION_STRING << "\n";
        return kExitOk;
    }
    const bool defaultModule = line.modules.empty();
    if (defaultModule) {
        line.modules.push_back(DefaultModule());
    }
    if (line.check) {
        return orvahost::check::Run(
            {line.modules, line.checkTimeout, line.checkEnvironment, line.json, line.setupCalls},
            kProgram, std::cout, std::cerr);
    }
    // Somebody else's folder in the root's place could feed the handlers
    // their files and receive ours: refused before anything reads it.
    std::string root;
    if (!orvasim::CheckedRoot(&root, &problem)) {
        std::cerr << kProgram << ": " << problem << "\n";
        return kExitUsage;
    }
    // A write past the file-size limit then fails in the platform, which
    // reports it, instead of killing the host with a file half written.
    signal(SIGXFSZ, SIG_IGN);
    // Nobody reads the simulated appliance's journal of calls in this
    // process; kept, it costs every request a line under the appliance's lock.
    orvasim::SetJournaling(false);
    // The module's own log lines reach the operator also where no system
    // log daemon runs.
    openlog(kProgram, LOG_PERROR | LOG_PID, LOG_USER);
    if (line.serve) {
        const int prepared = orvahost::PrepareServing(&line, &problem);
        if (prepared != orvahost::kExitServed) {
            return problem.empty() ? prepared : Usage(problem);
        }
    }

    std::vector<std::unique_ptr<orvahost::Module>> modules;
    orvahost::Registry registry;
    for (const std::string& path : line.modules) {
        std::string error;
        std::unique_ptr<orvahost::Module> module = orvahost::Module::Load(path, &error);
        if (!module || !registry.Bind(*module, &error)) {
            std::cerr << kProgram << ": " << error << "\n";
            if (!module && defaultModule) {
                std::cerr << kProgram << ": the package libzefserver" << ZEFSERVER_VERSION_MAJOR
                          << " installs it; or name a module with "
                          << "--module PATH\n";
            }
            return kExitUsage;
        }
        modules.push_back(std::move(module));
    }
    if (line.listMethods) {
        ListMethods(registry);
        closelog();
        return kExitOk;
    }
    if (std::any_of(modules.begin(), modules.end(),
                    [](const auto& module) { return module->UsesAppliance(); })) {
        SayIfNoAppliance();
    }
    int status = kExitOk;
    if (line.serve) {
        // The server and its threads end inside Serve(), before the modules
        // unload with `modules`.
        status = orvahost::Serve(registry, line, &problem);
        if (!problem.empty()) {
            status = Usage(problem);
        }
    } else {
        bool allSucceeded = true;
        for (const auto& request : line.requests) {
            allSucceeded = Answer(registry, request) && allSucceeded;
        }
        status = allSucceeded ? kExitOk : kExitErrorReply;
    }
    closelog();
    return status;
}
