#pragma once

// The rules of zefhost --check, apart from how calls are made: which inputs
// a method is called with, what one call or a run of calls must have done,
// and how findings are written. Pure functions; check.cpp makes the calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

namespace orvahost::check {

/// The time a call may take unless --check-timeout says otherwise.
constexpr int kDefaultTimeoutSeconds = 5;
/// Calls of the leak run, after kWarmUpCalls that are not measured.
constexpr std::size_t kLeakCalls = 10000;
constexpr std::size_t kWarmUpCalls = 200;
/// Heap growth per call above which a method leaks. A call that keeps
/// nothing grows the heap by nothing on average; a cache that fills once
/// is spread over kLeakCalls calls and stays far below this.
constexpr double kLeakBytesPerCall = 8.0;
/// Fewer measured calls than this (a slow method whose run ran out of time)
/// say nothing about a leak.
constexpr std::size_t kLeakMinCalls = 1000;
/// Threads calling one method at once, and calls each makes.
constexpr unsigned kConcurrentThreads = 8;
constexpr std::size_t kCallsPerThread = 500;
/// Calls each thread makes when a module's methods are called mixed, and
/// the successful forms of each method that run takes.
constexpr std::size_t kMixedCallsPerThread = 2000;
constexpr std::size_t kFormsPerMethod = 4;
/// Names a method reads that the check tries, at most: a method that reads
/// every name it is given would otherwise never be done.
constexpr std::size_t kMaxNames = 32;
/// A parameter no method reads, for the call with an unknown extra one.
constexpr char kUnknownParameter[] = "zefhost_check_unknown";

/// A request the check makes, and how a finding names it.
struct Input {
    std::string label;   ///< "no parameters", "enable=null", ...
    Json::Value params;  ///< always a JSON object
};

/// The call without parameters.
Input NoParameters();
/// The call with only an unknown parameter.
Input UnknownParameter();
/// The calls that give parameter `name` each JSON type in turn (null,
/// true, false, 0, -1, a large integer, 1.5, "", a long string, a string
/// with invalid UTF-8 bytes, [], [1], {}, {"a":1}), and nothing else.
std::vector<Input> ProbesOf(const std::string& name);

/// How a child that made calls ended, as its parent saw it.
enum class End {
    kReported,    ///< it made its calls and said what they did
    kSignal,      ///< a signal ended it (a crash, an abort)
    kExit,        ///< it exited without saying what its calls did
    kTimeout,     ///< it took longer than its time and was killed
    kLostReport,  ///< its report could not be written: the work closed the check's descriptor
};

/// What one call did.
struct CallRecord {
    End end = End::kReported;
    int signal = 0;                 ///< kSignal: the signal
    int exitStatus = 0;             ///< kExit: the status
    std::size_t replies = 0;        ///< replies made (kReported)
    bool threw = false;             ///< the handler let an exception out
    std::string exception;          ///< what(), or that it was no std::exception
    std::string stdoutText;         ///< what the call wrote to stdout (the first bytes)
    std::size_t stdoutBytes = 0;    ///< how much it wrote there in all
    std::string badReply;           ///< why a reply's data is no valid UTF-8 JSON, or ""
    std::string stdoutChanged;      ///< "closed" or "redirected" when the call did, or ""
    std::size_t processesLeft = 0;  ///< processes the call started that outlived it
};

/// What a child's work left that it should not have: stdout closed or
/// redirected, processes still running after it.
std::vector<std::string> LeftFindings(const std::string& stdoutChanged, std::size_t processesLeft);

/// What a run of calls can leave behind, one per call at worst.
enum class Resource { kDescriptors, kMappings, kThreads };
/// Growth above this over a run is a finding: a cache or a pool that fills
/// once stays below it (the simulated appliance's read cache alone keeps a
/// call's thread up to eleven descriptors: eight files and its watch's
/// three).
constexpr std::size_t kResourceSlack = 16;
/// Mappings grow with the allocator's own (glibc's for large blocks, a
/// sanitizer's for its regions): for them the growth must pass one in this
/// many calls as well.
constexpr std::size_t kCallsPerAllocatorMapping = 16;
/// The finding when `growth` of `resource` over `calls` calls passes
/// kResourceSlack ("leaves a descriptor open per call (N more after M
/// calls)"), or "".
std::string ResourceFinding(Resource resource, std::size_t growth, std::size_t calls);

/// Each rule the call broke, as a phrase ("made 2 replies instead of
/// one"); none for a call that kept the contract.
std::vector<std::string> CallFindings(const CallRecord& call, int timeoutSeconds);

/// What a run of calls from several threads did.
struct ConcurrentRecord {
    End end = End::kReported;
    int signal = 0;
    int exitStatus = 0;
    std::size_t calls = 0;         ///< calls made
    std::size_t wrongReplies = 0;  ///< calls that made no reply or several
    std::size_t threw = 0;         ///< calls that let an exception out
};

/// The rules the run broke; `timeLimit` is the run's own. `together`
/// names the methods of a run that called several mixed.
std::vector<std::string> ConcurrentFindings(const ConcurrentRecord& run, int timeLimitSeconds,
                                            const std::vector<std::string>& together = {});

/// `value` with each "{scratch}" replaced by `scratch`.
std::string WithScratch(const std::string& value, const std::string& scratch);

/// The leak, if the heap grew by more than kLeakBytesPerCall over `calls`
/// measured calls: "leaks N bytes per call ..."; empty otherwise, and for
/// fewer than kLeakMinCalls calls.
std::string LeakFinding(std::int64_t growthBytes, std::size_t calls);

/// Where `text` stops being valid UTF-8 (overlong forms, surrogates and
/// code points past U+10FFFF are invalid), or npos when all of it is.
std::size_t InvalidUtf8At(std::string_view text);

/// Why `line`, a reply's data as the host writes it, is no valid UTF-8
/// JSON text, or "" when it is one.
std::string ReplyTextProblem(const std::string& line);

/// What the check learnt of one method, for the summary.
struct MethodSummary {
    std::string module;               ///< the module's path as given
    std::string method;               ///< "API vN METHOD"
    std::size_t calls = 0;            ///< all calls made
    std::size_t succeeded = 0;        ///< calls that answered with success
    std::vector<int> errorCodes;      ///< the codes the failed ones answered, each once
    std::size_t leakCalls = 0;        ///< measured calls of the leak run made
    std::size_t concurrentCalls = 0;  ///< calls of the thread run made
    bool ranRuns = false;             ///< whether the leak and thread runs ran
};

/// The summary's line for a method: "API vN METHOD: N calls, M succeeded".
std::string SummaryLine(const MethodSummary& method);
/// What the check could not test of a method: the finding when no call
/// succeeded, or "".
std::string NoSuccessFinding(const MethodSummary& method);
/// The runs cut short by the time budget, with the calls made and planned.
std::vector<std::string> CutShortNotes(const MethodSummary& method);

/// The note when the mixed run of `module`'s methods made fewer than its
/// planned calls, or "".
std::string MixedCutShortNote(const std::string& module, std::size_t made);

/// "SIGSEGV", "SIGABRT", or "signal N" for one without a name.
std::string SignalName(int signal);

/// One broken rule: where, which, and the input that broke it.
struct Finding {
    std::string module;  ///< the module's path as given
    std::string method;  ///< "API vN METHOD", or "" for the table itself
    std::string rule;    ///< the phrase of CallFindings and its kin
    std::string input;   ///< the input's label, or "" when none is to name
};

/// One line per module, method and rule, in the order first found, naming
/// the inputs that broke it: "MODULE: API vN METHOD: RULE, called with
/// INPUT; INPUT (and N more)". At most kInputsNamed inputs are named.
std::vector<std::string> FindingLines(const std::vector<Finding>& findings);
constexpr std::size_t kInputsNamed = 3;

/// The same, for a machine: one object per line of FindingLines,
/// {"finding": RULE, "module": PATH, "method": "API vN METHOD" or null,
/// "inputs": [every input that broke it]}.
std::vector<Json::Value> FindingObjects(const std::vector<Finding>& findings);
/// A method's summary for a machine: {"summary": "API vN METHOD", "module",
/// "calls", "succeeded", "errorCodes": [...], "cutShort": [CutShortNotes]}.
Json::Value SummaryObject(const MethodSummary& method);

}  // namespace orvahost::check
