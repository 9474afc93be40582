#include "host/check.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <typeinfo>

#include "host/host.h"
#include "host/params.h"
#include "host/table.h"
#include "platform/orvasim.h"

namespace orvahost::check {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Signals by which a fault ends a process. A child leaves them to the
// kernel, so that its parent learns which one it was: a sanitizer's or the
// host's own handler would turn them into an exit status.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
// What a child writes to stdout that the parent keeps, for the finding.
constexpr std::size_t kStdoutKept = 64;
// A run of many calls gets the call's time limit for its calls and as much
// again for the one under way when that runs out.
constexpr int kRunLimitFactor = 2;
// A child ends with this when the check itself failed in it (a thread that
// could not start), which is no finding about the module.
constexpr int kChildCheckFailed = 125;
// A later call replaces the cheapest so far only when it took less than
// this share of its time: calls alike differ by noise alone, and the first
// (without parameters) names the run best.
constexpr std::int64_t kClearlyCheaper = 2;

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

void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// A child process, killed and reaped however its parent leaves the scope.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            Kill();
            Wait();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    pid_t Pid() const { return pid_; }
    void Kill() { kill(pid_, SIGKILL); }
    // Its wait status, once it has ended.
    int Wait() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

// How a child ended and what it said.
struct ChildEnd {
    End end = End::kReported;
    int signal = 0;
    int exitStatus = 0;
    Json::Value report;        // the child's report (kReported)
    std::string out;           // the first kStdoutKept bytes it wrote to stdout
    std::size_t outBytes = 0;  // all it wrote there
};

// The child's side: stdout into the pipe, faults to the kernel, the work,
// its report. Never returns.
[[noreturn]] void BeChild(const std::function<Json::Value()>& work, Pipe* report, Pipe* out) {
    report->read.Close();
    out->read.Close();
    if (dup2(out->write.get(), STDOUT_FILENO) < 0) {
        _exit(kChildCheckFailed);
    }
    for (const int number : kFaultSignals) {
        signal(number, SIG_DFL);
    }
    std::string text;
    try {
        text = ToLine(work());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zefhost: check: %s\n", e.what());
        _exit(kChildCheckFailed);
    }
    std::fflush(stdout);
    WriteAll(report->write.get(), text);
    _exit(0);
}

// Reads whatever is ready on `fd` into `text` (at most `keep` bytes kept,
// all counted); false at its end.
bool Drain(int fd, std::string* text, std::size_t keep, std::size_t* count) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    if (n == 0) {
        return false;
    }
    const auto got = static_cast<std::size_t>(n);
    if (text->size() < keep) {
        text->append(buffer, std::min(got, keep - text->size()));
    }
    *count += got;
    return true;
}

// Runs `work` in a child process; kills it when it takes longer than
// `limit`. Throws when no child can be made.
ChildEnd RunInChild(const std::function<Json::Value()>& work, milliseconds limit) {
    Pipe report;
    Pipe out;
    MakePipe(&report);
    MakePipe(&out);
    // What this process still holds in its buffers must not be written
    // twice, once by the child.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ChildProcess child(fork());
    if (child.Pid() < 0) {
        throw std::runtime_error(std::string("cannot start a child: ") + std::strerror(errno));
    }
    if (child.Pid() == 0) {
        BeChild(work, &report, &out);
    }
    report.write.Close();
    out.write.Close();

    ChildEnd end;
    std::string reportText;
    std::size_t reportBytes = 0;
    bool reportOpen = true;
    bool outOpen = true;
    bool timedOut = false;
    const Clock::time_point deadline = Clock::now() + limit;
    while (reportOpen || outOpen) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd ready[2] = {{reportOpen ? report.read.get() : -1, POLLIN, 0},
                           {outOpen ? out.read.get() : -1, POLLIN, 0}};
        if (poll(ready, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
        if (ready[0].revents != 0) {
            reportOpen = Drain(report.read.get(), &reportText, SIZE_MAX, &reportBytes);
        }
        if (ready[1].revents != 0) {
            outOpen = Drain(out.read.get(), &end.out, kStdoutKept, &end.outBytes);
        }
    }
    if (timedOut) {
        child.Kill();
    }
    const int status = child.Wait();
    std::string why;
    if (timedOut) {
        end.end = End::kTimeout;
    } else if (WIFSIGNALED(status)) {
        end.end = End::kSignal;
        end.signal = WTERMSIG(status);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kChildCheckFailed) {
        throw std::runtime_error("a child of the check could not do its work");
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
               !ParseJson(reportText, &end.report, &why)) {
        end.end = End::kExit;
        end.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return end;
}

std::string Demangled(const char* name) {
    int status = -1;
    std::unique_ptr<char, void (*)(void*)> plain(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && plain ? plain.get() : name;
}

// One call, in the child: what it did, as CallRecord's fields and the
// names it read.
Json::Value OneCall(APIHandler handler, const Json::Value& params) {
    Request request(params);
    Response response;
    std::set<std::string> names;
    Json::Value report(Json::objectValue);
    const Clock::time_point start = Clock::now();
    {
        const ParamNameRecorder recorder(&names);
        try {
            handler(&request, &response);
        } catch (const std::exception& e) {
            report["threw"] = Demangled(typeid(e).name()) + " (\"" + e.what() + "\")";
        } catch (...) {
            const std::type_info* type = abi::__cxa_current_exception_type();
            report["threw"] = type != nullptr ? Demangled(type->name()) : "an exception";
        }
    }
    report["micros"] = Json::Int64{
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()};
    const std::vector<Reply>& replies = response.Replies();
    report["replies"] = Json::UInt64{replies.size()};
    report["success"] = replies.size() == 1 && replies.front().success;
    for (const Reply& reply : replies) {
        const std::string problem = ReplyTextProblem(ToLine(reply.data));
        if (!problem.empty()) {
            report["badReply"] = problem;
            break;
        }
    }
    Json::Value read(Json::arrayValue);
    for (const std::string& name : names) {
        read.append(name);
    }
    report["names"] = read;
    return report;
}

// Heap bytes in use, from every arena.
std::int64_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// Calls the handler once as the host does, the outcome dropped.
void CallAndForget(APIHandler handler, const Json::Value& params) {
    Request request(params);
    Response response;
    try {
        handler(&request, &response);
    } catch (...) {
        // Reported by the single calls; here only the heap counts.
    }
}

// The leak run, in the child: the heap's growth over kLeakCalls calls
// after kWarmUpCalls, fewer when `budget` runs out first.
Json::Value LeakRun(APIHandler handler, const Json::Value& params, milliseconds budget) {
    for (std::size_t i = 0; i < kWarmUpCalls; ++i) {
        CallAndForget(handler, params);
    }
    const Clock::time_point deadline = Clock::now() + budget;
    const std::int64_t before = HeapInUse();
    std::size_t calls = 0;
    while (calls < kLeakCalls && Clock::now() < deadline) {
        CallAndForget(handler, params);
        ++calls;
    }
    Json::Value report(Json::objectValue);
    report["growth"] = Json::Int64{HeapInUse() - before};
    report["calls"] = Json::UInt64{calls};
    return report;
}

// The concurrent run, in the child: kConcurrentThreads threads, let go at
// once, each making kCallsPerThread calls (fewer when `budget` runs out).
Json::Value ConcurrentRun(APIHandler handler, const Json::Value& params, milliseconds budget) {
    std::atomic<std::size_t> calls{0};
    std::atomic<std::size_t> wrong{0};
    std::atomic<std::size_t> threw{0};
    std::mutex mutex;
    std::condition_variable started;
    bool go = false;
    const Clock::time_point deadline = Clock::now() + budget;
    const auto caller = [&] {
        {
            std::unique_lock<std::mutex> lock(mutex);
            started.wait(lock, [&] { return go; });
        }
        for (std::size_t i = 0; i < kCallsPerThread && Clock::now() < deadline; ++i) {
            Request request(params);
            Response response;
            ++calls;
            try {
                handler(&request, &response);
            } catch (...) {
                ++threw;
                continue;
            }
            wrong += response.Replies().size() != 1 ? 1 : 0;
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kConcurrentThreads; ++t) {
        threads.emplace_back(caller);
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    started.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
    Json::Value report(Json::objectValue);
    report["calls"] = Json::UInt64{calls.load()};
    report["wrong"] = Json::UInt64{wrong.load()};
    report["threw"] = Json::UInt64{threw.load()};
    return report;
}

// A simulated appliance in a temporary folder of the check's own, removed
// with everything in it when the check ends.
class TempAppliance {
public:
    TempAppliance() = default;
    ~TempAppliance() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempAppliance(const TempAppliance&) = delete;
    TempAppliance& operator=(const TempAppliance&) = delete;

    bool Make(std::string* problem) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/zefhost-check-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            *problem = "cannot make a folder for the check's appliance (" + pattern +
                       "): " + std::strerror(errno);
            return false;
        }
        path_ = pattern;
        return orvasim::InitRoot(path_, problem);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// What one call did, from its child's end and report.
CallRecord ToCallRecord(const ChildEnd& child) {
    CallRecord record;
    record.end = child.end;
    record.signal = child.signal;
    record.exitStatus = child.exitStatus;
    record.stdoutText = child.out;
    record.stdoutBytes = child.outBytes;
    if (child.end == End::kReported) {
        const Json::Value& report = child.report;
        record.replies = static_cast<std::size_t>(report["replies"].asUInt64());
        record.threw = report.isMember("threw");
        record.exception = report["threw"].asString();
        record.badReply = report["badReply"].asString();
    }
    return record;
}

// Checks one method; adds what it finds and counts its calls.
class MethodCheck {
public:
    MethodCheck(const std::string& module, const APIEntry& entry, int timeoutSeconds,
                std::vector<Finding>* findings)
        : module_(module),
          method_(DescribeRecord(entry)),
          handler_(entry.handler),
          timeoutSeconds_(timeoutSeconds),
          limit_(milliseconds(1000LL * timeoutSeconds)),
          findings_(findings) {}

    // Every input, then the leak run and the concurrent run on the
    // cheapest call that kept the contract.
    std::size_t Run() {
        std::vector<Input> inputs{NoParameters()};
        bool unknownAdded = false;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // A copy: Try adds inputs, which may move the list.
            const Input input = inputs[i];
            Try(input, &inputs);
            if (i + 1 == inputs.size() && !unknownAdded) {
                inputs.push_back(UnknownParameter());
                unknownAdded = true;
            }
        }
        if (!haveBest_) {
            return calls_;
        }
        RunLeak(best_);
        RunConcurrent(best_);
        return calls_;
    }

private:
    void Add(const std::string& rule, const std::string& input) {
        findings_->push_back(Finding{module_, method_, rule, input});
    }

    void Try(const Input& input, std::vector<Input>* inputs) {
        const APIHandler handler = handler_;
        const Json::Value params = input.params;
        const ChildEnd child = RunInChild([&] { return OneCall(handler, params); }, limit_);
        ++calls_;
        const std::vector<std::string> broken = CallFindings(ToCallRecord(child), timeoutSeconds_);
        for (const std::string& rule : broken) {
            Add(rule, input.label);
        }
        if (child.end != End::kReported) {
            return;
        }
        for (const Json::Value& name : child.report["names"]) {
            if (tried_.size() < kMaxNames && tried_.insert(name.asString()).second) {
                for (Input& probe : ProbesOf(name.asString())) {
                    inputs->push_back(std::move(probe));
                }
            }
        }
        if (!broken.empty()) {
            return;
        }
        // The cheapest call that kept the contract, a success before an error.
        const bool success = child.report["success"].asBool();
        const std::int64_t micros = child.report["micros"].asInt64();
        if (!haveBest_ || (success && !bestSuccess_) ||
            (success == bestSuccess_ && micros * kClearlyCheaper < bestMicros_)) {
            best_ = input;
            haveBest_ = true;
            bestSuccess_ = success;
            bestMicros_ = micros;
        }
    }

    milliseconds RunLimit() const { return limit_ * kRunLimitFactor; }

    void RunLeak(const Input& input) {
        const APIHandler handler = handler_;
        const Json::Value params = input.params;
        const milliseconds budget = limit_;
        const ChildEnd child =
            RunInChild([&] { return LeakRun(handler, params, budget); }, RunLimit());
        calls_ += kWarmUpCalls + child.report["calls"].asUInt64();
        if (child.end != End::kReported) {
            Add(CallFindings(ToCallRecord(child), timeoutSeconds_ * kRunLimitFactor).front() +
                    " in the run of " + std::to_string(kLeakCalls) + " calls",
                input.label);
            return;
        }
        const std::string leak =
            LeakFinding(child.report["growth"].asInt64(), child.report["calls"].asUInt64());
        if (!leak.empty()) {
            Add(leak, input.label);
        }
    }

    void RunConcurrent(const Input& input) {
        const APIHandler handler = handler_;
        const Json::Value params = input.params;
        const milliseconds budget = limit_;
        const ChildEnd child =
            RunInChild([&] { return ConcurrentRun(handler, params, budget); }, RunLimit());
        calls_ += child.report["calls"].asUInt64();
        ConcurrentRecord run;
        run.end = child.end;
        run.signal = child.signal;
        run.exitStatus = child.exitStatus;
        if (child.end == End::kReported) {
            run.calls = child.report["calls"].asUInt64();
            run.wrongReplies = child.report["wrong"].asUInt64();
            run.threw = child.report["threw"].asUInt64();
        }
        for (const std::string& rule : ConcurrentFindings(run, timeoutSeconds_ * kRunLimitFactor)) {
            Add(rule, input.label);
        }
    }

    const std::string& module_;
    const std::string method_;
    const APIHandler handler_;
    const int timeoutSeconds_;
    const milliseconds limit_;
    std::vector<Finding>* findings_;
    std::set<std::string> tried_;
    std::size_t calls_ = 0;
    Input best_;
    bool haveBest_ = false;
    bool bestSuccess_ = false;
    std::int64_t bestMicros_ = 0;
};

// What ForeignTableProblem says after "module PATH: ".
std::string WithoutModulePrefix(const std::string& message, const std::string& path) {
    const std::string prefix = "module " + path + ": ";
    return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
}

}  // namespace

int Run(const Settings& settings, const char* program, std::ostream& out, std::ostream& err) {
    std::string problem;
    TempAppliance appliance;
    if (!appliance.Make(&problem)) {
        err << program << ": " << problem << "\n";
        return kCheckCannotRun;
    }
    // The modules' calls change the appliance: never the user's.
    orvasim::SetRoot(appliance.Path());
    orvasim::SetJournaling(false);

    std::vector<std::unique_ptr<Module>> modules;
    for (const std::string& path : settings.modules) {
        std::unique_ptr<Module> module = Module::Open(path, &problem);
        if (!module) {
            err << program << ": " << problem << "\n";
            return kCheckCannotRun;
        }
        modules.push_back(std::move(module));
    }

    std::vector<Finding> findings;
    std::map<std::tuple<std::string, int, std::string>, std::string> boundBy;
    std::size_t methods = 0;
    std::size_t calls = 0;
    try {
        for (const std::unique_ptr<Module>& module : modules) {
            const std::string& path = module->Path();
            if (module->Table() == nullptr) {
                findings.push_back({path, "", "GetAPITable returned no table", ""});
                continue;
            }
            if (!module->ForeignTable().empty()) {
                findings.push_back(
                    {path, "", WithoutModulePrefix(module->ForeignTable(), path), ""});
                continue;
            }
            std::string object;
            const TableReading reading =
                ReadTable(module->Table(), RecordsWithinObject(module->Table(), &object), object);
            for (const std::string& broken : reading.problems) {
                findings.push_back({path, "", broken, ""});
            }
            for (const APIEntry* entry : reading.records) {
                const auto placed = boundBy.emplace(
                    std::make_tuple(entry->api, entry->version, entry->method), path);
                if (!placed.second) {
                    findings.push_back({path, DescribeRecord(*entry),
                                        "is bound by " + placed.first->second +
                                            " too; the host refuses the second binding",
                                        ""});
                    continue;
                }
                ++methods;
                calls += MethodCheck(path, *entry, settings.timeoutSeconds, &findings).Run();
            }
        }
    } catch (const std::exception& e) {
        err << program << ": the check cannot go on: " << e.what() << "\n";
        return kCheckCannotRun;
    }

    const std::vector<std::string> lines = FindingLines(findings);
    for (const std::string& line : lines) {
        out << line << "\n";
    }
    out.flush();
    err << program << ": checked " << methods << (methods == 1 ? " method" : " methods") << " of "
        << modules.size() << (modules.size() == 1 ? " module" : " modules") << " in " << calls
        << " calls: "
        << (lines.empty()
                ? "every one keeps the host's contract"
                : std::to_string(lines.size()) + (lines.size() == 1 ? " finding" : " findings"))
        << "\n";
    return lines.empty() ? kCheckPassed : kCheckFound;
}

}  // namespace orvahost::check
