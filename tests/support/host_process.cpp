/*
 * Starts the host program as a child process and watches it through three descriptors: a pipe for
 * its stdout, a pipe for its stderr and a pidfd for its end. The constructor does all the
 * plumbing. From then on a reader thread gathers stderr under errMutex_, while stdout is read
 * once, on demand, for the line that names port and token. pid_ is the state that the calls share:
 * it is positive until Wait has reaped the child and -1 afterwards, which turns later signals and
 * waits into no-ops. At the end stand two helpers that send raw bytes to a local port and pick the
 * status out of a reply.
 */
#include "tests/support/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace zeftest {

namespace {

using Clock = std::chrono::steady_clock;

// Generous: sanitizer builds start, answer and stop several times slower.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kEndTimeout = std::chrono::seconds(30);
constexpr auto kReplyTimeout = std::chrono::seconds(20);

// The signals whose actions a test relies on, set to their defaults in the
// program whatever the test runner's are.
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGXFSZ};

// Rounds down and never goes below 0, because poll takes a negative timeout as "wait forever".
// With 1.9 ms left it gives 1; with the deadline past it gives 0, a poll that only looks.
int MillisLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `fd` to be readable until the deadline; false when it is not.
bool Readable(int fd, Clock::time_point deadline) {
    pollfd ready = {fd, POLLIN, 0};
    for (;;) {
        // The time left is worked out anew on each turn, so a stream of interrupting signals
        // cannot stretch the deadline. A hang-up or an error on the descriptor also counts as
        // readable; the read that follows then reports it.
        const int polled = poll(&ready, 1, MillisLeft(deadline));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        return polled > 0;
    }
}

}  // namespace

HostProcess::HostProcess(const std::vector<std::string>& arguments, Stdout out, Stderr err,
                         const std::vector<std::string>& wrapper) {
    // A program killed by a signal leaves no core file behind.
    const rlimit noCore{0, 0};
    // Set on the test process itself, since the child inherits its limits across the spawn.
    setrlimit(RLIMIT_CORE, &noCore);

    std::vector<std::string> words = wrapper;
    words.push_back(ZEF_HOST_PATH);
    words.insert(words.end(), arguments.begin(), arguments.end());
    // argv points into the strings of `words`, so `words` must be neither changed nor destroyed
    // before the spawn.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int outPipe[2] = {-1, -1};
    int errPipe[2];
    const bool outPipeWanted =
        out == Stdout::kPipe || out == Stdout::kBroken || out == Stdout::kStuck;
    // Close-on-exec keeps the original descriptors out of the child; the copies that dup2 makes as
    // its stdout and stderr do not carry the flag and stay open.
    if (pipe2(errPipe, O_CLOEXEC) != 0 || (outPipeWanted && pipe2(outPipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    if (out == Stdout::kStuck) {
        // Filled without waiting, then handed over as a plain pipe, whose
        // writes wait for room.
        const int flags = fcntl(outPipe[1], F_GETFL);
        fcntl(outPipe[1], F_SETFL, flags | O_NONBLOCK);
        const std::string filler(4096, 'x');
        // Blocks of 4096 go in until one no longer fits, then single bytes take up whatever room
        // is left, so that not even a one-byte write by the program succeeds.
        while (write(outPipe[1], filler.data(), filler.size()) > 0) {
        }
        while (write(outPipe[1], filler.data(), 1) > 0) {
        }
        // The status flags belong to the open pipe, not to the descriptor, so the child's copy
        // would be non-blocking too if they were not put back before the spawn.
        fcntl(outPipe[1], F_SETFL, flags);
    }
    // With no reader left, the program's writes fail with EPIPE or raise SIGPIPE. out_ becomes -1,
    // so FirstLine returns "" at once.
    if (out == Stdout::kBroken) {
        close(outPipe[0]);
        outPipe[0] = -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (out) {
        case Stdout::kPipe:
        case Stdout::kBroken:
        case Stdout::kStuck:
            posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
            break;
        case Stdout::kClosed:
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
            break;
        case Stdout::kFull:
            // Opening /dev/full works, but each write to it fails with ENOSPC.
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
            break;
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int number : kDefaultedSignals) {
        sigaddset(&defaults, number);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Ignored signals and the signal mask survive an exec, so both are reset here; otherwise a
    // runner that ignores SIGPIPE, as IgnoreSigpipe makes it do, would pass that on.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Searches PATH, as the first word may be a bare wrapper command. The error comes back as the
    // return value, not in errno.
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its own writing end, or the stderr reader would never see the end of
    // the pipe.
    close(errPipe[1]);
    if (outPipe[1] >= 0) {
        close(outPipe[1]);
    }
    out_ = outPipe[0];
    if (spawned != 0) {
        close(errPipe[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start zefhost: " + std::string(strerror(spawned)));
    }
    // A pidfd turns readable when the process ends, which lets Wait use poll with a deadline. If
    // the call fails, the value is -1 and Wait does without.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (err == Stderr::kUnread) {
        unreadErr_ = errPipe[0];
        return;
    }
    // Read all along, so that a full pipe never stalls the program.
    errReader_ = std::thread([this, fd = errPipe[0]] {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            const std::lock_guard<std::mutex> lock(errMutex_);
            // An interrupted read arrives here with n = -1; the max turns it into an append of
            // nothing.
            err_.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            errGrown_.notify_all();
        }
        close(fd);
        const std::lock_guard<std::mutex> lock(errMutex_);
        errEnded_ = true;
        errGrown_.notify_all();
    });
}

// The child is killed before the join, because the reader thread ends only once the writing end of
// stderr is closed.
HostProcess::~HostProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (errReader_.joinable()) {
        errReader_.join();
    }
    for (const int fd : {out_, pidfd_, unreadErr_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Only the first call reads; the flag is set before the wait, so a timeout is not tried again and
// later calls return the same text. What came after the newline in the same read is dropped, and a
// line cut short by the program's end is returned as far as it got.
const std::string& HostProcess::FirstLine() {
    if (firstRead_ || out_ < 0) {
        return firstLine_;
    }
    firstRead_ = true;
    const auto deadline = Clock::now() + kStartTimeout;
    std::string text;
    while (text.find('\n') == std::string::npos && Readable(out_, deadline)) {
        char buffer[256];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            break;  // the program ended without a line
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    firstLine_ = text.substr(0, text.find('\n'));
    return firstLine_;
}

namespace {
// Group 1 is the port and group 3 the token. The token part is optional: a line ending in ":8080/"
// gives Port() 8080 and Token() "".
const std::regex& Listening() {
    static const std::regex listening(
        R"(^listening on http://127\.0\.0\.1:([0-9]+)/(#token=([0-9a-f]{32}))?$)");
    return listening;
}
}  // namespace

int HostProcess::Port() {
    std::smatch match;
    // The match holds iterators into the line, so it has to be the member that FirstLine returns
    // by reference, not a temporary.
    const std::string& line = FirstLine();
    return std::regex_match(line, match, Listening()) ? std::stoi(match.str(1)) : -1;
}

std::string HostProcess::Token() {
    std::smatch match;
    const std::string& line = FirstLine();
    return std::regex_match(line, match, Listening()) ? match.str(3) : "";
}

void HostProcess::Signal(int number) {
    // The check matters after Wait has set pid_ to -1: kill(-1, ...) would signal every process
    // the user may signal.
    if (pid_ > 0) {
        kill(pid_, number);
    }
}

// Reaps the child once and keeps the result for later calls. An exit with 3 gives status 3 and
// signal 0; an end by SIGTERM gives status -1 and signal 15.
Ending HostProcess::Wait() {
    if (pid_ <= 0) {
        return ending_;
    }
    // Without a descriptor for the process, the wait has no deadline; the
    // test's own time limit then stands for it.
    if (pidfd_ >= 0 && !Readable(pidfd_, Clock::now() + kEndTimeout)) {
        kill(pid_, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    ending_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ending_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return ending_;
}

int HostProcess::Stop(int number) {
    if (number != 0) {
        Signal(number);
    }
    return Wait().status;
}

bool HostProcess::Running() {
    if (pid_ <= 0) {
        return false;
    }
    siginfo_t info{};
    // WNOWAIT leaves an ended child to be reaped by Wait, so its status is not lost. With WNOHANG,
    // si_pid stays 0 while there is nothing to report.
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

bool HostProcess::AwaitErr(const std::string& fragment) {
    std::unique_lock<std::mutex> lock(errMutex_);
    return errGrown_.wait_until(lock, Clock::now() + kStartTimeout, [&] {
        // The end of stderr also ends the wait, so the text is searched once more afterwards to
        // tell the two cases apart.
        return errEnded_ || err_.find(fragment) != std::string::npos;
    }) && err_.find(fragment) != std::string::npos;
}

std::vector<std::string> HostProcess::ErrLines() {
    if (pid_ <= 0 && errReader_.joinable()) {
        // Joined before the lock is taken, since the reader needs errMutex_ to finish. It happens
        // only once Wait has reaped the child; before that, the join could block.
        errReader_.join();
    }
    const std::lock_guard<std::mutex> lock(errMutex_);
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = err_.find('\n', begin)) != std::string::npos; begin = end + 1) {
        lines.push_back(err_.substr(begin, end - begin));
    }
    // Keeps a last line without a newline: "a\nb" gives "a" and "b", while "a\n" gives just "a".
    if (begin < err_.size()) {
        lines.push_back(err_.substr(begin));
    }
    return lines;
}

// Reads until the server closes the connection or the deadline for the whole reply passes, so a
// server that keeps the connection open costs the full kReplyTimeout. A failed connect or send
// gives an empty reply with closed false.
Exchanged ExchangeOnce(int port, const std::string& bytes) {
    Exchanged exchanged;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0) {
            close(fd);
        }
        return exchanged;
    }
    const auto deadline = Clock::now() + kReplyTimeout;
    while (Readable(fd, deadline)) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            exchanged.closed = true;  // an end or a reset
            break;
        }
        exchanged.reply.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return exchanged;
}

// Needs the status line at the start: "HTTP/1.1 503 Service Unavailable" gives 503.
int StatusOf(const std::string& reply) {
    static const std::regex kStatusLine(R"(^HTTP/1\.[01] ([0-9]{3}) )");
    std::smatch match;
    return std::regex_search(reply, match, kStatusLine) ? std::stoi(match.str(1)) : -1;
}

}  // namespace zeftest
