#include "host/serve_main.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/http_front.h"
#include "host/log.h"

namespace orvahost {

namespace {

// Descriptors kept free of connections beyond those the host holds once it
// listens: what each handler thread may keep open (the appliance's state
// files and its lock), and a margin for the rest (a module's own files,
// connections being displaced, the spare the listener keeps).
constexpr std::int64_t kDescriptorsPerHandlerThread = 8;
constexpr std::int64_t kDescriptorMargin = 64;
// A token file holds one token and perhaps a line break.
constexpr std::size_t kTokenFileMax = 256;
// What is still queued for the log gets this long to be written at the end.
constexpr auto kLogFlushTime = std::chrono::seconds(1);

// Turns the stop signals into a call on a thread of its own, so that the
// stop runs as ordinary code and not in a signal handler. The signals must
// be blocked in every thread, which BlockStopSignals() does for the threads
// started after it. SIGHUP is one of them: the terminal or the SSH session
// that started the host has closed, and the host stops as on the others,
// with its stop line and the requests under way answered.
class SignalStopper {
public:
    // Throws std::system_error when its thread cannot be started.
    explicit SignalStopper(std::function<void(int)> onSignal)
        : onSignal_(std::move(onSignal)), waiter_([this] {
              NameThisThread("signals");
              Wait();
          }) {}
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
        sigaddset(&signals, SIGHUP);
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
bool FitConnections(ServeOptions* line, std::int64_t reserved, std::string* problem) {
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

// A pipe that a stop signal writes to, so that a wait can end on it.
class StopPipe {
public:
    StopPipe() {
        if (pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0) {
            ends_[0] = ends_[1] = -1;
        }
    }
    ~StopPipe() {
        for (const int end : ends_) {
            if (end >= 0) {
                close(end);
            }
        }
    }
    StopPipe(const StopPipe&) = delete;
    StopPipe& operator=(const StopPipe&) = delete;

    bool Made() const { return ends_[0] >= 0; }
    int ReadEnd() const { return ends_[0]; }
    // From the signals' thread.
    void Signal(int number) {
        stoppedBy_ = number;
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(ends_[1], &byte, 1);
    }
    int StoppedBy() const { return stoppedBy_.load(); }

private:
    int ends_[2] = {-1, -1};
    std::atomic<int> stoppedBy_{0};
};

// Stdout written without waiting in the write itself while this lives, so
// that a wait for room can end on a stop; the descriptor's flags are put
// back after. The flag is the open file's, which other holders of it share:
// it is set only for the first line.
class NonBlocking {
public:
    explicit NonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) {
            fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
        }
    }
    ~NonBlocking() {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) {
            fcntl(fd_, F_SETFL, flags_);
        }
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    const int fd_;
    const int flags_;
};

// Writes all of `line` to stdout, past the stream's buffer, waiting for
// room as long as it takes unless a stop signal comes; false with the
// reason when it cannot.
bool WriteFirstLine(const std::string& line, bool stdoutClosed, const StopPipe& stop,
                    std::string* problem) {
    if (stdoutClosed) {
        *problem = "it is closed";
        return false;
    }
    const NonBlocking unblocked(STDOUT_FILENO);
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready[] = {{STDOUT_FILENO, POLLOUT, 0}, {stop.ReadEnd(), POLLIN, 0}};
            if (poll(ready, 2, -1) < 0 && errno != EINTR) {
                *problem = std::strerror(errno);
                return false;
            }
            if (stop.StoppedBy() != 0) {
                *problem =
                    "signal " + std::to_string(stop.StoppedBy()) + " came while it waited for room";
                return false;
            }
            continue;
        }
        if (n <= 0) {
            *problem = n < 0 ? std::strerror(errno) : "nothing was written";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int PrepareServing(ServeOptions* options, std::string* usage) {
    // While the stop signals still end the program: a token file that
    // cannot be read at once must not leave it deaf to them.
    if (!options->noAuth && !options->tokenFile.empty() &&
        !ReadTokenFile(options->tokenFile, &options->token, usage)) {
        return kExitUsage;
    }
    // Before any thread exists, so that every thread inherits the mask
    // and only the stopper's sigwait() ever takes these signals.
    if (!SignalStopper::BlockStopSignals()) {
        std::cerr << kProgram << ": cannot block SIGHUP, SIGINT and SIGTERM\n";
        return kExitUsage;
    }
    // A client that hangs up before its reply is written must cost only
    // that reply, not the process.
    signal(SIGPIPE, SIG_IGN);
    // Nothing here answers them: a stray one (a monitor's, a log rotator's)
    // must not end the host.
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    return kExitServed;
}

int Serve(const Registry& registry, ServeOptions line, std::string* usage) {
    std::string problem;
    orvahost::HttpServer::Settings settings;
    settings.bodyLimit = line.bodyLimit;
    settings.allowedHosts = line.allowedHosts;
    settings.handlerThreads = line.handlerThreads;
    settings.queueWait = line.queueWait;
    if (line.noAuth) {
        if (!orvahost::IsLoopbackAddress(line.address)) {
            *usage = "--no-auth is refused on " + line.address +
                     ": only a loopback address may serve without a token";
            return kExitUsage;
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

    // Its writer is the first thread the host starts.
    std::optional<orvahost::LogQueue> queue;
    try {
        queue.emplace(STDERR_FILENO);
    } catch (const std::system_error& e) {
        std::cerr << kProgram << ": cannot start the log's thread: " << e.what() << "\n";
        return kExitUsage;
    }
    orvahost::LogQueue& log = *queue;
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
        *usage = problem;
        return kExitUsage;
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
    // Before the first line, which may wait for room as long as nobody
    // reads: a stop signal ends that wait too.
    StopPipe stop;
    std::optional<SignalStopper> stopper;
    try {
        if (!stop.Made()) {
            throw std::system_error(errno, std::generic_category());
        }
        stopper.emplace([&server, &log, &stop](int number) {
            log.Push(std::string(kProgram) + ": signal " + std::to_string(number) + ", stopping");
            stop.Signal(number);
            server.Stop();
        });
    } catch (const std::system_error& e) {
        std::cerr << kProgram << ": cannot start the stop signals' thread: " << e.what() << "\n";
        log.Close(kLogFlushTime);
        return kExitUsage;
    }
    // The fragment stays in the browser: no server, this one included,
    // ever receives it, and the page keeps it for its own origin only.
    const std::string first = "listening on http://" + server.Endpoint() + "/" +
                              (settings.token.empty() ? "" : "#token=" + settings.token) + "\n";
    // The only place the address and the token are given: a host nobody
    // can reach must not hold the port.
    if (!WriteFirstLine(first, line.stdoutClosed, stop, &problem)) {
        log.Push(std::string(kProgram) + ": cannot write the first line to stdout: " + problem);
        stopper.reset();
        log.Close(kLogFlushTime);
        return kExitUsage;
    }
    const bool served = server.Serve();
    stopper.reset();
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
    return served ? kExitServed : kExitServeFailed;
}

}  // namespace orvahost
