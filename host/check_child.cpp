#include "host/check_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "host/host.h"
#include "host/params.h"

namespace orvahost::check {

namespace {

using Clock = std::chrono::steady_clock;

// Signals by which a fault ends a process. A child leaves them to the
// kernel, so that its parent learns which one it was: a sanitizer's or the
// host's own handler would turn them into an exit status.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
// Signals that end the checker, and with it everything it started.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT};
// What a child writes to stdout that the parent keeps, for the finding.
constexpr std::size_t kStdoutKept = 64;
// A child ends with this when the check itself failed in it (a thread that
// could not start), which is no finding about the module.
constexpr int kChildCheckFailed = 125;
// A child ends with this when its report could not be written: the work
// closed or replaced the check's own descriptor.
constexpr int kChildLostReport = 124;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void Close() { Reset(-1); }
    void Reset(int fd) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

struct Pipe {
    Descriptor read;
    Descriptor write;
};

void MakePipe(Pipe* pipe) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    pipe->read.Reset(ends[0]);
    pipe->write.Reset(ends[1]);
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The processes `pid`'s threads started that are still its children.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr) {
        return children;
    }
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        FILE* file = std::fopen((tasks + "/" + entry->d_name + "/children").c_str(), "re");
        if (file == nullptr) {
            continue;
        }
        for (long child = 0; std::fscanf(file, "%ld", &child) == 1;) {
            children.push_back(static_cast<pid_t>(child));
        }
        std::fclose(file);
    }
    closedir(folder);
    return children;
}

// Every process beneath the checker: as the subreaper, it inherits those
// whose parents died, so the walk from it finds all that still live.
std::vector<pid_t> Descendants() {
    std::vector<pid_t> found = ChildrenOf(getpid());
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const pid_t child : ChildrenOf(found[i])) {
            found.push_back(child);
        }
    }
    return found;
}

// A child and everything it starts: killed and reaped, all of it, however
// the scope is left.
class Family {
public:
    explicit Family(pid_t leader) : leader_(leader) {}
    ~Family() { End(); }
    Family(const Family&) = delete;
    Family& operator=(const Family&) = delete;

    // Processes beneath the checker besides the leader: the checker runs
    // one child at a time, so all of them are the leader's doing.
    std::size_t Others() const {
        std::size_t others = 0;
        for (const pid_t pid : Descendants()) {
            others += pid != leader_ ? 1 : 0;
        }
        return others;
    }

    // Kills the group and every descendant, reaps them, and gives the
    // leader's wait status.
    int End() {
        if (ended_) {
            return status_;
        }
        ended_ = true;
        kill(-leader_, SIGKILL);
        kill(leader_, SIGKILL);
        // Once the leader is gone (not yet reaped, so that its group's
        // number stays taken), its children are the checker's.
        siginfo_t info;
        while (waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        for (;;) {
            bool others = false;
            for (const pid_t pid : Descendants()) {
                kill(pid, SIGKILL);
            }
            for (const pid_t pid : ChildrenOf(getpid())) {
                if (pid == leader_) {
                    continue;
                }
                others = true;
                // It may have come since the kill above: an orphan of one
                // killed there.
                kill(pid, SIGKILL);
                while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
            if (!others) {
                break;
            }
        }
        while (waitpid(leader_, &status_, 0) < 0 && errno == EINTR) {
        }
        return status_;
    }

private:
    const pid_t leader_;
    bool ended_ = false;
    int status_ = 0;
};

// Reads once from `fd` into `text` (at most `keep` bytes kept, all
// counted): what read gave.
ssize_t ReadSome(int fd, std::string* text, std::size_t keep, std::size_t* count) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        if (text->size() < keep) {
            text->append(buffer, std::min(got, keep - text->size()));
        }
        *count += got;
    }
    return n;
}

// Reads whatever is ready on `fd`; false at its end.
bool Drain(int fd, std::string* text, std::size_t keep, std::size_t* count) {
    const ssize_t n = ReadSome(fd, text, keep, count);
    return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
}

// Reads all `fd` holds, once nothing writes to it any more.
void DrainRest(int fd, std::string* text, std::size_t keep, std::size_t* count) {
    for (ssize_t n = 1; n > 0 || (n < 0 && errno == EINTR);) {
        n = ReadSome(fd, text, keep, count);
    }
}

// What became of stdout, which was `before`: "closed", "redirected" or "".
std::string StdoutChange(const struct stat& before) {
    struct stat now;
    if (fstat(STDOUT_FILENO, &now) != 0) {
        return "closed";
    }
    return now.st_dev == before.st_dev && now.st_ino == before.st_ino ? "" : "redirected";
}

// The child's side: a group of its own, the checker's signal mask back,
// stdout into the pipe, faults to the kernel, the work, its report. Never
// returns.
[[noreturn]] void BeChild(const std::function<Json::Value()>& work, Pipe* report, Pipe* out,
                          int signals, const sigset_t& mask) {
    setpgid(0, 0);
    close(signals);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    report->read.Close();
    out->read.Close();
    struct stat stdoutWas;
    if (dup2(out->write.get(), STDOUT_FILENO) < 0 || fstat(STDOUT_FILENO, &stdoutWas) != 0) {
        _exit(kChildCheckFailed);
    }
    for (const int number : kFaultSignals) {
        signal(number, SIG_DFL);
    }
    Json::Value text(Json::objectValue);
    try {
        text["report"] = work();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zefhost: check: %s\n", e.what());
        _exit(kChildCheckFailed);
    }
    text["stdout"] = StdoutChange(stdoutWas);
    std::fflush(stdout);
    if (!WriteAll(report->write.get(), ToLine(text))) {
        _exit(kChildLostReport);
    }
    _exit(0);
}

timespec Left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    const long long nanos = left.count() > 0 ? left.count() : 0;
    return timespec{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
}

}  // namespace

std::size_t CountEntries(const char* folder) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        count += entry->d_name[0] == '.' ? 0 : 1;
    }
    closedir(dir);
    // The count's own descriptor is no entry of a process's.
    return count > 0 ? count - 1 : 0;
}

std::size_t CountLines(const char* file) {
    FILE* stream = std::fopen(file, "re");
    if (stream == nullptr) {
        return 0;
    }
    std::size_t lines = 0;
    for (int c = 0; (c = std::fgetc(stream)) != EOF;) {
        lines += c == '\n' ? 1 : 0;
    }
    std::fclose(stream);
    return lines;
}

ChildRunner::ChildRunner() {
    sigemptyset(&before_);
}

ChildRunner::~ChildRunner() {
    if (signals_ >= 0) {
        close(signals_);
    }
    if (started_) {
        sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
}

bool ChildRunner::Start(std::string* problem, std::string* limit) {
    limit->clear();
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        // EINVAL: the request is not known here (qemu's user mode refuses
        // it); any other refusal is a fault the check must not hide.
        if (errno != EINVAL) {
            *problem = std::string("cannot become the subreaper of the check's children: ") +
                       std::strerror(errno);
            return false;
        }
        *limit =
            "this system offers the check no subreaper: a process a call starts is ended with "
            "its call's process group, but one that leaves the group and its parent is not seen";
    }
    if (access("/proc/self/task", R_OK) != 0) {
        *problem = "the check needs /proc to find what its children leave behind";
        return false;
    }
    sigset_t ending;
    sigemptyset(&ending);
    for (const int number : kEndingSignals) {
        sigaddset(&ending, number);
    }
    if (sigprocmask(SIG_BLOCK, &ending, &before_) != 0) {
        *problem = std::string("cannot block the ending signals: ") + std::strerror(errno);
        return false;
    }
    started_ = true;
    signals_ = signalfd(-1, &ending, SFD_CLOEXEC);
    if (signals_ < 0) {
        *problem = std::string("cannot watch the ending signals: ") + std::strerror(errno);
        return false;
    }
    return true;
}

ChildEnd ChildRunner::Run(const std::function<Json::Value()>& work,
                          std::chrono::milliseconds limit) {
    Pipe report;
    Pipe out;
    MakePipe(&report);
    MakePipe(&out);
    // What this process still holds in its buffers must not be written
    // twice, once by the child.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("cannot start a child: ") + std::strerror(errno));
    }
    if (pid == 0) {
        BeChild(work, &report, &out, signals_, before_);
    }
    // Also here, so that the group exists before anything is sent to it.
    setpgid(pid, pid);
    Family family(pid);
    report.write.Close();
    out.write.Close();
    const Descriptor watch(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (watch.get() < 0) {
        throw std::runtime_error(std::string("cannot watch a child: ") + std::strerror(errno));
    }
    fcntl(report.read.get(), F_SETFL, O_NONBLOCK);
    fcntl(out.read.get(), F_SETFL, O_NONBLOCK);

    ChildEnd end;
    std::string reportText;
    std::size_t reportBytes = 0;
    bool reportOpen = true;
    bool outOpen = true;
    bool exited = false;
    const Clock::time_point deadline = Clock::now() + limit;
    while (!exited) {
        const timespec left = Left(deadline);
        if (left.tv_sec == 0 && left.tv_nsec == 0) {
            break;
        }
        pollfd ready[4] = {{reportOpen ? report.read.get() : -1, POLLIN, 0},
                           {outOpen ? out.read.get() : -1, POLLIN, 0},
                           {watch.get(), POLLIN, 0},
                           {signals_, POLLIN, 0}};
        if (ppoll(ready, 4, &left, nullptr) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("cannot wait for a child: ") +
                                     std::strerror(errno));
        }
        if (ready[3].revents != 0) {
            signalfd_siginfo info{};
            const ssize_t got = read(signals_, &info, sizeof info);
            throw Interrupted{got == sizeof info ? static_cast<int>(info.ssi_signo) : SIGTERM};
        }
        if (ready[0].revents != 0) {
            reportOpen = Drain(report.read.get(), &reportText, SIZE_MAX, &reportBytes);
        }
        if (ready[1].revents != 0) {
            outOpen = Drain(out.read.get(), &end.out, kStdoutKept, &end.outBytes);
        }
        exited = ready[2].revents != 0;
    }
    end.processesLeft = family.Others();
    const int status = family.End();
    // Nothing writes to the pipes any more: what they hold is all there is.
    if (reportOpen) {
        DrainRest(report.read.get(), &reportText, SIZE_MAX, &reportBytes);
    }
    if (outOpen) {
        DrainRest(out.read.get(), &end.out, kStdoutKept, &end.outBytes);
    }
    Json::Value whole;
    std::string why;
    if (!exited) {
        end.end = End::kTimeout;
    } else if (WIFSIGNALED(status)) {
        end.end = End::kSignal;
        end.signal = WTERMSIG(status);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kChildCheckFailed) {
        throw std::runtime_error("a child of the check could not do its work");
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kChildLostReport) {
        end.end = End::kLostReport;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
               !ParseJson(reportText, &whole, &why) || !whole.isObject()) {
        end.end = End::kExit;
        end.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        end.report = whole["report"];
        end.stdoutChanged = whole["stdout"].asString();
    }
    return end;
}

}  // namespace orvahost::check
