#include "host/check.h"

#include <cxxabi.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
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

#include "host/check_child.h"
#include "host/elf_array.h"
#include "host/host.h"
#include "host/params.h"
#include "host/table.h"
#include "platform/orvasim.h"

namespace orvahost::check {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A run of many calls gets the call's time limit for its calls and as much
// again for the one under way when that runs out.
constexpr int kRunLimitFactor = 2;
// A later call replaces the cheapest so far only when it took less than
// this share of its time: calls alike differ by noise alone, and the first
// (without parameters) names the run best.
constexpr std::int64_t kClearlyCheaper = 2;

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
    if (replies.size() == 1 && !replies.front().success) {
        report["code"] = replies.front().code;
    }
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

// Calls the handler once as the host does; whether it succeeded.
bool CallAndForget(APIHandler handler, const Json::Value& params) {
    Request request(params);
    Response response;
    try {
        handler(&request, &response);
    } catch (...) {
        // Reported by the single calls; here only the heap counts.
        return false;
    }
    const std::vector<Reply>& replies = response.Replies();
    return replies.size() == 1 && replies.front().success;
}

// The leak run, in the child: the heap's growth over kLeakCalls calls
// after kWarmUpCalls, fewer when `budget` runs out first.
Json::Value LeakRun(APIHandler handler, const Json::Value& params, milliseconds budget) {
    // Descriptors, mappings and threads count from before the warm-up: a
    // call that leaves one would otherwise leave it there unseen.
    const std::size_t descriptors = CountEntries("/proc/self/fd");
    const std::size_t mappings = CountLines("/proc/self/maps");
    const std::size_t threads = CountEntries("/proc/self/task") + 1;
    std::size_t succeeded = 0;
    for (std::size_t i = 0; i < kWarmUpCalls; ++i) {
        succeeded += CallAndForget(handler, params) ? 1 : 0;
    }
    const Clock::time_point deadline = Clock::now() + budget;
    const std::int64_t before = HeapInUse();
    std::size_t calls = 0;
    while (calls < kLeakCalls && Clock::now() < deadline) {
        succeeded += CallAndForget(handler, params) ? 1 : 0;
        ++calls;
    }
    Json::Value report(Json::objectValue);
    report["growth"] = Json::Int64{HeapInUse() - before};
    report["calls"] = Json::UInt64{calls};
    report["succeeded"] = Json::UInt64{succeeded};
    const auto grown = [](std::size_t now, std::size_t was) {
        return Json::UInt64{now > was ? now - was : 0};
    };
    report["descriptors"] = grown(CountEntries("/proc/self/fd"), descriptors);
    report["mappings"] = grown(CountLines("/proc/self/maps"), mappings);
    report["threads"] = grown(CountEntries("/proc/self/task") + 1, threads);
    return report;
}

// A handler and the parameters a run calls it with.
struct Form {
    APIHandler handler;
    Json::Value params;
};

// The concurrent run, in the child: kConcurrentThreads threads, let go at
// once, each making `perThread` calls (fewer when `budget` runs out), the
// forms taken in turn from a place of its own in the list, so that threads
// run different methods at the same moment.
Json::Value ConcurrentRun(const std::vector<Form>& forms, std::size_t perThread,
                          milliseconds budget) {
    std::atomic<std::size_t> calls{0};
    std::atomic<std::size_t> wrong{0};
    std::atomic<std::size_t> threw{0};
    std::atomic<std::size_t> succeeded{0};
    std::mutex mutex;
    std::condition_variable started;
    bool go = false;
    const Clock::time_point deadline = Clock::now() + budget;
    const auto caller = [&](std::size_t first) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            started.wait(lock, [&] { return go; });
        }
        for (std::size_t i = 0; i < perThread && Clock::now() < deadline; ++i) {
            const Form& form = forms[(first + i) % forms.size()];
            Request request(form.params);
            Response response;
            ++calls;
            try {
                form.handler(&request, &response);
            } catch (...) {
                ++threw;
                continue;
            }
            const std::vector<Reply>& replies = response.Replies();
            wrong += replies.size() != 1 ? 1 : 0;
            succeeded += replies.size() == 1 && replies.front().success ? 1 : 0;
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kConcurrentThreads; ++t) {
        threads.emplace_back(caller, std::size_t{t});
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
    report["succeeded"] = Json::UInt64{succeeded.load()};
    return report;
}

// What a run of calls from several threads did, from its child's end.
ConcurrentRecord ToConcurrentRecord(const ChildEnd& child) {
    ConcurrentRecord run;
    run.end = child.end;
    run.signal = child.signal;
    run.exitStatus = child.exitStatus;
    if (child.end == End::kReported) {
        run.calls = child.report["calls"].asUInt64();
        run.wrongReplies = child.report["wrong"].asUInt64();
        run.threw = child.report["threw"].asUInt64();
    }
    return run;
}

// The check's scratch folder: its own appliance, and the home, temporary
// and XDG folders its children are given; removed with all in it at the end.
class Scratch {
public:
    Scratch() = default;
    ~Scratch() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    bool Make(std::string* problem) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/zefhost-check-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            *problem =
                "cannot make a folder for the check (" + pattern + "): " + std::strerror(errno);
            return false;
        }
        path_ = pattern;
        for (const ScratchVariable& variable : kScratchVariables) {
            const std::string folder = path_ + "/" + variable.folder;
            std::error_code error;
            std::filesystem::create_directories(folder, error);
            if (error) {
                *problem = "cannot make " + folder + ": " + error.message();
                return false;
            }
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
        }
        return orvasim::InitRoot(Appliance(), problem);
    }
    const std::string& Path() const { return path_; }
    std::string Appliance() const { return path_ + "/" + kApplianceFolder; }

    // The check's children find their home, temporary and XDG folders and
    // the appliance here, whatever the user's environment named; then
    // `extra` (NAME=VALUE, "{scratch}" in VALUE standing for this folder).
    void PointEnvironmentHere(const std::vector<std::string>& extra) const {
        for (const ScratchVariable& variable : kScratchVariables) {
            setenv(variable.name, (path_ + "/" + variable.folder).c_str(), 1);
        }
        setenv(kRootVariable, Appliance().c_str(), 1);
        for (const std::string& word : extra) {
            const std::size_t equals = word.find('=');
            setenv(word.substr(0, equals).c_str(),
                   WithScratch(word.substr(equals + 1), path_).c_str(), 1);
        }
    }

private:
    struct ScratchVariable {
        const char* name;
        const char* folder;
    };
    static constexpr ScratchVariable kScratchVariables[] = {
        {"HOME", "home"},
        {"TMPDIR", "tmp"},
        {"XDG_CONFIG_HOME", "home/.config"},
        {"XDG_DATA_HOME", "home/.local/share"},
        {"XDG_STATE_HOME", "home/.local/state"},
        {"XDG_CACHE_HOME", "home/.cache"},
        {"XDG_RUNTIME_DIR", "run"},
    };
    static constexpr char kApplianceFolder[] = "appliance";
    static constexpr char kRootVariable[] = "ORVA_SIM_ROOT";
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
    record.stdoutChanged = child.stdoutChanged;
    record.processesLeft = child.processesLeft;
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
    MethodCheck(ChildRunner* runner, const std::string& module, const APIEntry& entry,
                int timeoutSeconds, std::vector<Input> seeds, std::vector<Finding>* findings)
        : seeds_(std::move(seeds)),
          runner_(runner),
          module_(module),
          handler_(entry.handler),
          timeoutSeconds_(timeoutSeconds),
          limit_(milliseconds(1000LL * timeoutSeconds)),
          findings_(findings) {
        summary_.module = module;
        summary_.method = DescribeRecord(entry);
    }

    // Every input, then the leak run and the concurrent run on the
    // cheapest call that kept the contract.
    void Run() {
        std::vector<Input> inputs{NoParameters()};
        inputs.insert(inputs.end(), seeds_.begin(), seeds_.end());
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
        if (haveBest_) {
            summary_.ranRuns = true;
            RunLeak(best_);
            RunConcurrent(best_);
        }
        const std::string untested = NoSuccessFinding(Summary());
        if (!untested.empty()) {
            findings_->push_back(Finding{module_, "", untested, ""});
        }
    }

    MethodSummary Summary() const {
        MethodSummary summary = summary_;
        summary.errorCodes.assign(codes_.begin(), codes_.end());
        return summary;
    }
    // The forms that succeeded, for the run of the module's methods mixed:
    // none of a method with findings of its own, which would only hide
    // what the mixed run finds.
    std::vector<Form> Successes() const { return clean_ ? successes_ : std::vector<Form>(); }

private:
    void Add(const std::string& rule, const std::string& input) {
        findings_->push_back(Finding{module_, summary_.method, rule, input});
        clean_ = false;
    }

    void AddAll(const std::vector<std::string>& rules, const std::string& input) {
        for (const std::string& rule : rules) {
            Add(rule, input);
        }
    }

    void Try(const Input& input, std::vector<Input>* inputs) {
        const APIHandler handler = handler_;
        const Json::Value params = input.params;
        const ChildEnd child = runner_->Run([&] { return OneCall(handler, params); }, limit_);
        ++summary_.calls;
        const std::vector<std::string> broken = CallFindings(ToCallRecord(child), timeoutSeconds_);
        AddAll(broken, input.label);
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
        const bool success = child.report["success"].asBool();
        if (success) {
            ++summary_.succeeded;
        } else if (child.report.isMember("code")) {
            codes_.insert(child.report["code"].asInt());
        }
        if (!broken.empty()) {
            return;
        }
        if (success && successes_.size() < kFormsPerMethod) {
            successes_.push_back(Form{handler_, params});
        }
        // The cheapest call that kept the contract, a success before an error.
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
            runner_->Run([&] { return LeakRun(handler, params, budget); }, RunLimit());
        const Json::Value& report = child.report;
        const std::size_t measured = report["calls"].asUInt64();
        summary_.calls += kWarmUpCalls + measured;
        summary_.succeeded += report["succeeded"].asUInt64();
        // A run that a fault ended is no run cut short: its finding says more.
        summary_.leakCalls = child.end == End::kReported ? measured : kLeakCalls;
        AddAll(LeftFindings(child.stdoutChanged, child.processesLeft), input.label);
        if (child.end != End::kReported) {
            Add(CallFindings(ToCallRecord(child), timeoutSeconds_ * kRunLimitFactor).front() +
                    " in the run of " + std::to_string(kLeakCalls) + " calls",
                input.label);
            return;
        }
        const std::size_t all = kWarmUpCalls + measured;
        const std::string findings[] = {
            LeakFinding(report["growth"].asInt64(), measured),
            ResourceFinding(Resource::kDescriptors, report["descriptors"].asUInt64(), all),
            ResourceFinding(Resource::kThreads, report["threads"].asUInt64(), all),
            ResourceFinding(Resource::kMappings, report["mappings"].asUInt64(), all),
        };
        for (const std::string& finding : findings) {
            if (!finding.empty()) {
                Add(finding, input.label);
            }
        }
    }

    void RunConcurrent(const Input& input) {
        const std::vector<Form> forms{Form{handler_, input.params}};
        const milliseconds budget = limit_;
        const ChildEnd child =
            runner_->Run([&] { return ConcurrentRun(forms, kCallsPerThread, budget); }, RunLimit());
        summary_.calls += child.report["calls"].asUInt64();
        summary_.succeeded += child.report["succeeded"].asUInt64();
        summary_.concurrentCalls = child.end == End::kReported
                                       ? child.report["calls"].asUInt64()
                                       : kConcurrentThreads * kCallsPerThread;
        AddAll(LeftFindings(child.stdoutChanged, child.processesLeft), input.label);
        AddAll(ConcurrentFindings(ToConcurrentRecord(child), timeoutSeconds_ * kRunLimitFactor),
               input.label);
    }

    std::vector<Input> seeds_;
    ChildRunner* runner_;
    const std::string& module_;
    const APIHandler handler_;
    const int timeoutSeconds_;
    const milliseconds limit_;
    std::vector<Finding>* findings_;
    std::set<std::string> tried_;
    MethodSummary summary_;
    std::set<int> codes_;
    std::vector<Form> successes_;
    bool clean_ = true;
    Input best_;
    bool haveBest_ = false;
    bool bestSuccess_ = false;
    std::int64_t bestMicros_ = 0;
};

// The methods of one module called mixed from several threads, on the
// forms that succeeded alone: a race between two methods shows only so.
// Returns the calls made; adds the note when the time limit cut it short.
std::size_t RunMixed(ChildRunner* runner, const std::string& module,
                     const std::vector<MethodCheck>& methods, int timeoutSeconds,
                     std::vector<Finding>* findings, std::vector<std::string>* notes) {
    std::vector<Form> forms;
    std::vector<std::string> names;
    // Round by round, so that neighbouring forms belong to different methods.
    for (std::size_t round = 0; round < kFormsPerMethod; ++round) {
        for (const MethodCheck& method : methods) {
            const std::vector<Form> successes = method.Successes();
            if (round < successes.size()) {
                forms.push_back(successes[round]);
                if (round == 0) {
                    names.push_back(method.Summary().method);
                }
            }
        }
    }
    if (names.size() < 2) {
        return 0;
    }
    const milliseconds budget(1000LL * timeoutSeconds);
    const ChildEnd child =
        runner->Run([&] { return ConcurrentRun(forms, kMixedCallsPerThread, budget); },
                    budget * kRunLimitFactor);
    for (const std::string& rule : LeftFindings(child.stdoutChanged, child.processesLeft)) {
        findings->push_back(Finding{module, "", rule, ""});
    }
    for (const std::string& rule :
         ConcurrentFindings(ToConcurrentRecord(child), timeoutSeconds * kRunLimitFactor, names)) {
        findings->push_back(Finding{module, "", rule, ""});
    }
    const std::size_t made = child.report["calls"].asUInt64();
    const std::string note =
        child.end == End::kReported ? MixedCutShortNote(module, made) : std::string();
    if (!note.empty()) {
        notes->push_back(note);
    }
    return made;
}

// What ForeignTableProblem says after "module PATH: ".
std::string WithoutModulePrefix(const std::string& message, const std::string& path) {
    const std::string prefix = "module " + path + ": ";
    return message.compare(0, prefix.size(), prefix) == 0 ? message.substr(prefix.size()) : message;
}

// The module's file, read before any of its code runs: each global object
// with a constructor the compiler put in its start-up array is a finding, as
// is a file whose array cannot be read. The compiler's and a sanitizer's own
// start-up code are not the module's.
void AddLoadCodeFindings(const std::string& path, std::vector<Finding>* findings) {
    std::ifstream in(path, std::ios::binary);
    const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in && !in.eof()) {
        return;  // what cannot be read cannot be loaded either; the load says why
    }
    const ArrayReading reading = ReadArraySlots(image, ".init_array");
    for (const std::string& problem : reading.problems) {
        findings->push_back(
            Finding{path, "", "cannot be checked for code run at load: " + problem, ""});
    }
    for (const std::string& constructor : GlobalObjectConstructors(reading.slots)) {
        findings->push_back(Finding{
            path, "",
            "runs code at load: " + constructor +
                " constructs a global object; the host's rule is no global object with a "
                "constructor (constant-initialise it, like a std::mutex or a constexpr table, "
                "or make it on first use)",
            ""});
    }
}

// Loads the module at `path` in a child first, where its code that runs at
// load (constructors) is contained: a load that breaks a rule is a finding
// and the module is not loaded here. Null with `problem` empty then, or
// set when the module cannot be loaded at all.
std::unique_ptr<Module> LoadContained(ChildRunner* runner, const std::string& path,
                                      int timeoutSeconds, std::vector<Finding>* findings,
                                      std::string* problem) {
    const ChildEnd child = runner->Run(
        [&] {
            std::string why;
            Json::Value report(Json::objectValue);
            report["loaded"] = Module::Open(path, &why) != nullptr;
            report["problem"] = why;
            return report;
        },
        milliseconds(1000LL * timeoutSeconds));
    CallRecord record = ToCallRecord(child);
    record.replies = 1;  // no call was made
    const std::vector<std::string> broken = CallFindings(record, timeoutSeconds);
    for (const std::string& rule : broken) {
        findings->push_back(Finding{path, "", rule + " while it was loaded", ""});
    }
    if (!broken.empty()) {
        return nullptr;
    }
    if (!child.report["loaded"].asBool()) {
        *problem = child.report["problem"].asString();
        return nullptr;
    }
    return Module::Open(path, problem);
}

// The handler that `call` names among the modules' tables, and its module.
const APIEntry* FindBinding(const std::vector<std::unique_ptr<Module>>& modules,
                            const SetupCall& call, std::string* module) {
    for (const std::unique_ptr<Module>& loaded : modules) {
        if (loaded->Table() == nullptr || !loaded->ForeignTable().empty()) {
            continue;
        }
        std::string object;
        const TableReading reading =
            ReadTable(loaded->Table(), RecordsWithinObject(loaded->Table(), &object), object);
        for (const APIEntry* entry : reading.records) {
            if (call.api == entry->api && call.version == entry->version &&
                call.method == entry->method) {
                *module = loaded->Path();
                return entry;
            }
        }
    }
    return nullptr;
}

// The setup calls, each first in a child, where a broken rule is a finding
// and the call goes no further, then here, where the state it leaves is
// every later child's. The parameters of those that succeeded go to
// `seeds` under their method. False with `problem` when a call names no
// bound method.
bool MakeSetupCalls(ChildRunner* runner, const std::vector<std::unique_ptr<Module>>& modules,
                    const Settings& settings, std::vector<Finding>* findings,
                    std::map<std::tuple<std::string, int, std::string>, std::vector<Input>>* seeds,
                    std::string* problem) {
    for (const SetupCall& call : settings.calls) {
        std::string module;
        const APIEntry* entry = FindBinding(modules, call, &module);
        if (entry == nullptr) {
            *problem = "--check-call '" + call.text + "': no loaded module binds " + call.api +
                       " v" + std::to_string(call.version) + " " + call.method;
            return false;
        }
        const std::string label = "the setup call '" + call.text + "'";
        const APIHandler handler = entry->handler;
        const ChildEnd child = runner->Run([&] { return OneCall(handler, call.params); },
                                           milliseconds(1000LL * settings.timeoutSeconds));
        const std::vector<std::string> broken =
            CallFindings(ToCallRecord(child), settings.timeoutSeconds);
        for (const std::string& rule : broken) {
            findings->push_back(Finding{module, DescribeRecord(*entry), rule, label});
        }
        if (!broken.empty()) {
            continue;
        }
        if (CallAndForget(handler, call.params)) {
            (*seeds)[std::make_tuple(call.api, call.version, call.method)].push_back(
                Input{label, call.params});
        } else {
            findings->push_back(Finding{module, DescribeRecord(*entry),
                                        "answered an error to its setup call", label});
        }
    }
    return true;
}

// The check, up to the ending signal that stopped it (in *ending).
int RunCheck(const Settings& settings, const char* program, std::ostream& out, std::ostream& err,
             int* ending) {
    std::string problem;
    ChildRunner runner;
    Scratch scratch;
    std::string limit;
    if (!runner.Start(&problem, &limit) || !scratch.Make(&problem)) {
        err << program << ": " << problem << "\n";
        return kCheckCannotRun;
    }
    if (!limit.empty()) {
        err << program << ": " << limit << "\n";
    }
    // The modules' calls change the appliance: never the user's.
    orvasim::SetRoot(scratch.Appliance());
    orvasim::SetJournaling(false);
    scratch.PointEnvironmentHere(settings.environment);

    std::vector<Finding> findings;
    std::vector<MethodSummary> summaries;
    std::vector<std::string> notes;  // runs cut short beyond the methods' own
    std::size_t methods = 0;
    std::size_t calls = 0;
    std::size_t modulesChecked = 0;
    try {
        std::vector<std::unique_ptr<Module>> modules;
        for (const std::string& path : settings.modules) {
            AddLoadCodeFindings(path, &findings);
            std::unique_ptr<Module> module =
                LoadContained(&runner, path, settings.timeoutSeconds, &findings, &problem);
            if (!module && !problem.empty()) {
                err << program << ": " << problem << "\n";
                return kCheckCannotRun;
            }
            ++modulesChecked;
            if (module) {
                modules.push_back(std::move(module));
            }
        }
        std::map<std::tuple<std::string, int, std::string>, std::vector<Input>> seeds;
        if (!MakeSetupCalls(&runner, modules, settings, &findings, &seeds, &problem)) {
            err << program << ": " << problem << "\n";
            return kCheckCannotRun;
        }
        std::map<std::tuple<std::string, int, std::string>, std::string> boundBy;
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
            std::vector<MethodCheck> checks;
            for (const APIEntry* entry : reading.records) {
                const auto placed = boundBy.emplace(
                    std::make_tuple(entry->api, entry->version, entry->method), path);
                if (!placed.second) {
                    findings.push_back({path, DescribeRecord(*entry),
                                        "is bound by " + placed.first->second +
                                            " too; the host refuses the second binding, so "
                                            "this module's is never called",
                                        ""});
                    continue;
                }
                ++methods;
                checks.emplace_back(
                    &runner, path, *entry, settings.timeoutSeconds,
                    seeds[std::make_tuple(entry->api, entry->version, entry->method)], &findings);
                checks.back().Run();
                summaries.push_back(checks.back().Summary());
                calls += summaries.back().calls;
            }
            calls += RunMixed(&runner, path, checks, settings.timeoutSeconds, &findings, &notes);
        }
    } catch (const Interrupted& interrupted) {
        *ending = interrupted.signal;
        return kCheckCannotRun;
    } catch (const std::exception& e) {
        err << program << ": the check cannot go on: " << e.what() << "\n";
        return kCheckCannotRun;
    }

    const std::vector<std::string> lines = FindingLines(findings);
    if (settings.json) {
        for (const Json::Value& object : FindingObjects(findings)) {
            out << ToLine(object) << "\n";
        }
        for (const MethodSummary& summary : summaries) {
            out << ToLine(SummaryObject(summary)) << "\n";
        }
    } else {
        for (const std::string& line : lines) {
            out << line << "\n";
        }
    }
    out.flush();
    std::size_t cutShort = 0;
    for (const MethodSummary& summary : summaries) {
        err << program << ": " << SummaryLine(summary) << "\n";
        for (const std::string& note : CutShortNotes(summary)) {
            err << program << ": " << note << "\n";
            ++cutShort;
        }
    }
    for (const std::string& note : notes) {
        err << program << ": " << note << "\n";
        ++cutShort;
    }
    err << program << ": checked " << methods << (methods == 1 ? " method" : " methods") << " of "
        << modulesChecked << (modulesChecked == 1 ? " module" : " modules") << " in " << calls
        << " calls: ";
    if (!lines.empty()) {
        err << lines.size() << (lines.size() == 1 ? " finding" : " findings") << "\n";
        return kCheckFound;
    }
    if (cutShort != 0) {
        err << "no finding, but " << cutShort << (cutShort == 1 ? " run was" : " runs were")
            << " cut short by the time limit (above)\n";
        return kCheckPassed;
    }
    err << "every one keeps the host's contract\n";
    return kCheckPassed;
}

}  // namespace

int Run(const Settings& settings, const char* program, std::ostream& out, std::ostream& err) {
    int ending = 0;
    const int status = RunCheck(settings, program, out, err, &ending);
    if (ending != 0) {
        // Its children and scratch are gone: end as the signal would have.
        err << program << ": " << SignalName(ending) << ": the check stopped\n";
        err.flush();
        signal(ending, SIG_DFL);
        raise(ending);
    }
    return status;
}

}  // namespace orvahost::check
