// zefhost: loads web API modules as the appliance's host does and answers
// requests given on the command line, one reply envelope per line, or, with
// --serve, requests over HTTP until SIGINT or SIGTERM.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/error_text.h"
#include "host/host.h"
#include "host/http_front.h"
#include "host/http_server.h"
#include "host/log.h"
#include "host/params.h"
#include "platform/orvasim.h"
#include "zefserver_version.h"

namespace {

constexpr char kProgram[] = "zefhost";
constexpr char kDefaultApi[] = "ORVA.ZEF.Server";
constexpr char kDefaultVersion[] = "1";
constexpr char kDefaultMethod[] = "get";
constexpr char kRequestSeparator[] = "--";

constexpr int kExitOk = 0;
constexpr int kExitErrorReply = 1;
constexpr int kExitUsage = 2;
// Serving mode: the server could not run on the socket it had bound.
constexpr int kExitServeFailed = 1;

// Descriptors kept free of connections beyond those the host holds once it
// listens: what each handler thread may keep open (the appliance's state
// files and its lock), and a margin for the rest (a module's own files,
// connections being displaced, the spare the listener keeps).
constexpr std::int64_t kDescriptorsPerHandlerThread = 8;
constexpr std::int64_t kDescriptorMargin = 64;
constexpr std::int64_t kMaxBodyLimit = 16 * 1024 * 1024;
constexpr std::int64_t kMaxHandlerThreads = 1024;
constexpr std::int64_t kMaxQueueWaitSeconds = 3600;
// A token file holds one token and perhaps a line break.
constexpr std::size_t kTokenFileMax = 256;
// What is still queued for the log gets this long to be written at the end.
constexpr auto kLogFlushTime = std::chrono::seconds(1);

const char kUsageHead[] =
    "Usage: zefhost [OPTION]... [REQUEST [-- REQUEST]...]\n"
    "  or:  zefhost [OPTION]... --serve [SERVE OPTION]...\n"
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
    "Exit status: 0 when every request succeeded (or serving stopped on a\n"
    "signal), 1 when one was answered with an error, 2 on a usage or load\n"
    "problem.\n";

struct CommandLine {
    bool help = false;
    bool version = false;
    bool listMethods = false;
    std::vector<std::string> modules;
    std::vector<std::vector<std::string>> requests;
    bool serve = false;
    std::vector<std::string> serveOptions;  // given, for the check that --serve is there
    std::string address = orvahost::kDefaultHttpAddress;
    int port = orvahost::kDefaultHttpPort;
    std::string tokenFile;
    bool noAuth = false;
    std::vector<std::string> allowedHosts;
    std::size_t bodyLimit = orvahost::kDefaultHttpBodyLimit;
    std::int64_t maxConnections = -1;  // -1: the default, fitted to the open-file limit
    unsigned handlerThreads = 0;       // 0: the server's default
    std::chrono::milliseconds queueWait = orvahost::kDefaultQueueWait;
    std::string token;  // read from tokenFile before any thread starts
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

enum class Section { kGeneral, kServing };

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
     [](const std::string& value, CommandLine*, std::string* problem) {
         if (value.empty()) {
             *problem = "--root needs a folder, not an empty word";
             return false;
         }
         orvasim::SetRoot(value);
         return true;
     }},
    {"--module", nullptr, "PATH", Section::kGeneral, false,
     "a module to load (repeatable; default: the\ninstalled libZEFServer.so.1, or the built one)",
     [](const std::string& value, CommandLine* line, std::string*) {
         line->modules.push_back(value);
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
     "answer HTTP requests (GET or POST /api) until SIGINT\nor SIGTERM",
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
           "\nServing options:\n" + OptionLines(Section::kServing) + kUsageTail;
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
bool CheckRequest(const std::vector<std::string>& words, std::size_t index, std::string* problem) {
    const std::string which = "request " + std::to_string(index + 1);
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
        if (!CheckRequest(line->requests[r], r, problem)) {
            return false;
        }
    }
    return true;
}

// What an error reply's code means, for the operator on stderr; the
// envelope on stdout stays the bare code that scripts read.
void SayErrorSentence(int code) {
    const char* sentence = orvahost::ErrorSentence(code);
    if (sentence != nullptr) {
        std::cerr << kProgram << ": error " << code << ": " << sentence << "\n";
    }
}

// Answers one checked request; the envelope goes to stdout, any problem and
// the error's sentence to stderr.
bool Answer(const orvahost::Registry& registry, const std::vector<std::string>& words) {
    int version = 0;
    if (!orvahost::ParseVersion(words[1], &version)) {
        std::cerr << kProgram << ": version '" << words[1] << "' is not a number\n";
        std::cout << orvahost::ErrorEnvelope(orvahost::kErrorVersionNotSupported) << std::endl;
        return false;
    }
    orvahost::Request request;
    for (std::size_t i = 3; i < words.size(); ++i) {
        const std::size_t equals = words[i].find('=');
        request.Set(words[i].substr(0, equals), orvahost::FieldValue(words[i].substr(equals + 1)));
    }
    const orvahost::Outcome outcome = registry.Dispatch(words[0], version, words[2], request);
    if (!outcome.problem.empty()) {
        std::cerr << kProgram << ": " << outcome.problem << "\n";
    }
    if (!outcome.reply.success) {
        SayErrorSentence(outcome.reply.code);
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

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The token in FILE: one line, the user's own file, for nobody else to read.
// Opened without following a link and without waiting (a FIFO or a device
// in its place is refused, not read), checked on that descriptor, and read
// up to kTokenFileMax bytes.
bool ReadTokenFile(const std::string& path, std::string* token, std::string* problem) {
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    if (file.get() < 0 || fstat(file.get(), &info) != 0) {
        *problem = "cannot read token file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *problem = "token file " + path +
                   " must be a file of your own that group and others cannot access (chmod 600)";
        return false;
    }
    if (info.st_size > static_cast<off_t>(kTokenFileMax)) {
        *problem = "token file " + path + " is longer than " + std::to_string(kTokenFileMax) +
                   " bytes; it must hold one token";
        return false;
    }
    char buffer[kTokenFileMax];
    std::size_t size = 0;
    while (size < sizeof buffer) {
        const ssize_t n = read(file.get(), buffer + size, sizeof buffer - size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *problem = "cannot read token file " + path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    std::string text(buffer, size);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (!orvahost::IsUsableToken(text)) {
        *problem = "token file " + path + " must hold one token of " +
                   std::to_string(orvahost::kMinTokenLength) + " to " +
                   std::to_string(orvahost::kMaxTokenLength) + " letters, digits or -._~+/";
        return false;
    }
    *token = text;
    return true;
}

// The descriptors this process has open now.
std::int64_t OpenDescriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return -1;
    }
    std::int64_t count = 0;
    while (const dirent* entry = readdir(folder)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(folder);
    return count - 1;  // the folder's own
}

// Raises the soft open-file limit to the hard one and fits the connection
// cap to what is left of it once the host holds what it needs (`reserved`):
// the default is lowered, a cap asked for that cannot fit is refused.
bool FitConnections(CommandLine* line, std::int64_t reserved, std::string* problem) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    const std::int64_t fit = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT32_MAX
                                 ? INT32_MAX
                                 : static_cast<std::int64_t>(limit.rlim_cur) - reserved;
    if (fit < 1) {
        *problem = "the open-file limit (" + std::to_string(limit.rlim_cur) +
                   ") leaves no room for connections beside the " + std::to_string(reserved) +
                   " descriptors the host keeps for itself";
        return false;
    }
    if (line->maxConnections < 0) {
        line->maxConnections = std::min<std::int64_t>(
            static_cast<std::int64_t>(orvahost::kDefaultMaxConnections), fit);
        return true;
    }
    if (line->maxConnections > fit) {
        *problem = "--max-connections " + std::to_string(line->maxConnections) +
                   " does not fit the open-file limit; at most " + std::to_string(fit);
        return false;
    }
    return true;
}

int Serve(const orvahost::Registry& registry, CommandLine line) {
    std::string problem;
    orvahost::HttpServer::Settings settings;
    settings.bodyLimit = line.bodyLimit;
    settings.allowedHosts = line.allowedHosts;
    settings.handlerThreads = line.handlerThreads;
    settings.queueWait = line.queueWait;
    if (line.noAuth) {
        if (!orvahost::IsLoopbackAddress(line.address)) {
            return Usage("--no-auth is refused on " + line.address +
                         ": only a loopback address may serve without a token");
        }
    } else if (!line.tokenFile.empty()) {
        settings.token = line.token;
    } else {
        settings.token = orvahost::MakeToken(&problem);
        if (settings.token.empty()) {
            std::cerr << kProgram << ": " << problem << "\n";
            return kExitUsage;
        }
    }

    orvahost::LogQueue log(STDERR_FILENO);
    orvahost::HttpServer server(
        registry, [&log](const std::string& entry) { log.Push(entry); }, settings);
    std::string error;
    if (!server.Bind(line.address, line.port, &error)) {
        std::cerr << kProgram << ": " << error << "\n";
        return kExitUsage;
    }
    // Counted once every loop, handler thread and the listener exist.
    const unsigned handlerThreads = server.HandlerThreads();
    const std::int64_t reserved = std::max<std::int64_t>(OpenDescriptors(), 0) +
                                  kDescriptorsPerHandlerThread * handlerThreads + kDescriptorMargin;
    if (!FitConnections(&line, reserved, &problem)) {
        return Usage(problem);
    }
    server.LimitConnections(static_cast<std::size_t>(line.maxConnections));
    if (line.noAuth) {
        std::cerr << kProgram << ": --no-auth: no token is asked for; any program or web page of "
                  << "any user on this machine can call the API\n";
    }
    // From here on everything written to stderr, the module's log lines
    // too, goes through the queue.
    if (!log.CaptureStderr(&error)) {
        std::cerr << kProgram << ": " << error << "\n";
        return kExitUsage;
    }
    if (!server.Start(&error)) {
        std::cerr << kProgram << ": " << error << "\n";
        log.Close(kLogFlushTime);
        return kExitUsage;
    }
    // The fragment stays in the browser: no server, this one included,
    // ever receives it, and the page keeps it for its own origin only.
    std::cout << "listening on http://" << server.Endpoint() << "/"
              << (settings.token.empty() ? "" : "#token=" + settings.token) << std::endl;
    bool served = false;
    {
        SignalStopper stopper([&server, &log](int number) {
            log.Push(std::string(kProgram) + ": signal " + std::to_string(number) + ", stopping");
            server.Stop();
        });
        served = server.Serve();
    }
    const std::vector<std::string> unfinished = server.Unfinished();
    if (!unfinished.empty()) {
        // The handler may be inside the module: neither it nor the server
        // can be unloaded or destroyed under it, so the process ends here.
        std::string names;
        for (const std::string& name : unfinished) {
            names += (names.empty() ? "" : ", ") + name;
        }
        log.Push(std::string(kProgram) + ": stopped with a handler still running after " +
                 std::to_string(settings.stopGrace.count() / 1000) + " s: " + names);
        log.Close(kLogFlushTime);
        std::cout.flush();
        server.LetGoOfUnfinished();
        _exit(kExitServeFailed);
    }
    log.Close(kLogFlushTime);
    return served ? kExitOk : kExitServeFailed;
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
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd) {
            return kExitUsage;
        }
    }
    CommandLine line;
    std::string problem;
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
        // While SIGINT and SIGTERM still end the program: a token file
        // that cannot be read at once must not leave it deaf to them.
        if (!line.noAuth && !line.tokenFile.empty() &&
            !ReadTokenFile(line.tokenFile, &line.token, &problem)) {
            return Usage(problem);
        }
        // Before any thread exists, so that every thread inherits the mask
        // and only the stopper's sigwait() ever takes these signals.
        if (!SignalStopper::BlockStopSignals()) {
            std::cerr << kProgram << ": cannot block SIGINT and SIGTERM\n";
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
    SayIfNoAppliance();
    int status = kExitOk;
    if (line.serve) {
        // The server and its threads end inside Serve(), before the modules
        // unload with `modules`.
        status = Serve(registry, line);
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
