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
    kReported,  ///< it made its calls and said what they did
    kSignal,    ///< a signal ended it (a crash, an abort)
    kExit,      ///< it exited without saying what its calls did
    kTimeout,   ///< it took longer than its time and was killed
};

/// What one call did.
struct CallRecord {
    End end = End::kReported;
    int signal = 0;               ///< kSignal: the signal
    int exitStatus = 0;           ///< kExit: the status
    std::size_t replies = 0;      ///< replies made (kReported)
    bool threw = false;           ///< the handler let an exception out
    std::string exception;        ///< what(), or that it was no std::exception
    std::string stdoutText;       ///< what the call wrote to stdout (the first bytes)
    std::size_t stdoutBytes = 0;  ///< how much it wrote there in all
    std::string badReply;         ///< why a reply's data is no valid UTF-8 JSON, or ""
};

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

/// The rules the run broke; `timeLimit` is the run's own.
std::vector<std::string> ConcurrentFindings(const ConcurrentRecord& run, int timeLimitSeconds);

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

}  // namespace orvahost::check
