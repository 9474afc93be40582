/*
 * Chooses the parameter objects a method is called with, judges the recorded outcome of calls, and
 * puts each broken rule into words. The judging functions take plain records and counts and answer
 * with phrases, where an empty string or vector means that nothing is to report. Those phrases
 * serve as the rule text of a Finding, and Grouped merges findings whose module, method and rule
 * text are equal, so changing or varying a phrase also changes what is merged. FindingLines and
 * FindingObjects both go through Grouped, which gives the text and the machine output the same
 * entries in the same order. No function keeps state between calls.
 */
#include "host/check_rules.h"

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>
#include <utility>

#include "host/params.h"

namespace orvahost::check {

namespace {

// Long enough to pass any buffer a handler might keep for a name or path.
constexpr std::size_t kLongStringBytes = 65536;
// Bytes of what a call wrote to stdout that a finding quotes.
constexpr std::size_t kStdoutQuoted = 40;

Json::Value Object(const char* name, const Json::Value& value) {
    Json::Value object(Json::objectValue);
    object[name] = value;
    return object;
}

// The values each parameter is given, and how a finding writes them.
std::vector<std::pair<std::string, Json::Value>> Probes() {
    // The array is built by append because the table below needs [1] as a ready value; the label
    // beside each value is what a reader of a finding sees.
    Json::Value one(Json::arrayValue);
    one.append(1);
    return {
        {"null", Json::Value()},
        {"true", Json::Value(true)},
        {"false", Json::Value(false)},
        {"0", Json::Value(0)},
        {"-1", Json::Value(-1)},
        {"9223372036854775807", Json::Value(Json::Int64{INT64_MAX})},
        {"1.5", Json::Value(1.5)},
        {"\"\"", Json::Value("")},
        {"a string of " + std::to_string(kLongStringBytes) + " bytes",
         Json::Value(std::string(kLongStringBytes, 'x'))},
        {"a string with invalid UTF-8 bytes (\"\\xff\\xfe\")", Json::Value("\xff\xfe")},
        {"[]", Json::Value(Json::arrayValue)},
        {"[1]", one},
        {"{}", Json::Value(Json::objectValue)},
        {"{\"a\":1}", Object("a", 1)},
    };
}

// Printable text of what a call wrote: bytes outside ASCII's printable
// ones as \xNN, cut at kStdoutQuoted.
std::string Quoted(const std::string& text) {
    // Works byte by byte and counts source bytes, not output characters: 40 bytes of 0xff give 160
    // characters between the quotes.
    std::string quoted = "\"";
    for (std::size_t i = 0; i < text.size() && i < kStdoutQuoted; ++i) {
        // Without the unsigned cast a byte such as 0xff could be negative where char is signed,
        // and %02x would then print more than two digits.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            // Quotes and backslashes are escaped as \x22 and \x5c, so the closing quote of the
            // finding stays unambiguous.
            quoted += "\\n";
        } else if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    // The dots appear only when text was cut: 40 bytes are quoted whole, 41 lose one and end in
    // "...".
    return quoted + (text.size() > kStdoutQuoted ? "...\"" : "\"");
}

// The rules broken by how a child ended, when it did not say what it did.
std::string EndFinding(End end, int signal, int exitStatus, int timeLimitSeconds) {
    // Only the argument that belongs to `end` is read. The phrases start with a verb and carry no
    // full stop, because ConcurrentFindings appends its own " while ..." to them.
    switch (end) {
        case End::kSignal:
            return "crashed with " + SignalName(signal);
        case End::kTimeout:
            return "took longer than " + std::to_string(timeLimitSeconds) + " s";
        case End::kExit:
            return "ended the process (exit status " + std::to_string(exitStatus) +
                   ") instead of returning";
        case End::kLostReport:
            return "closed or replaced a descriptor it did not open (the check's own)";
        case End::kReported:
            // A child that reported broke no rule by its end, so the result is empty; both callers
            // test for kReported first and never put this empty text into a finding.
            break;
    }
    return "";
}

}  // namespace

Input NoParameters() {
    return {"no parameters", Json::Value(Json::objectValue)};
}

// The label spells the parameter as name=value, the same form ProbesOf uses, so that findings read
// alike.
Input UnknownParameter() {
    return {std::string("an unknown parameter ") + kUnknownParameter + "=1",
            Object(kUnknownParameter, 1)};
}

// Gives one input for each entry of Probes, each with an object holding this one parameter. For
// the name "enable" the first is labelled "enable=null" and carries {"enable": null}.
std::vector<Input> ProbesOf(const std::string& name) {
    std::vector<Input> inputs;
    for (auto& [label, value] : Probes()) {
        inputs.push_back({name + "=" + label, Object(name.c_str(), value)});
    }
    return inputs;
}

std::vector<std::string> CallFindings(const CallRecord& call, int timeoutSeconds) {
    std::vector<std::string> findings;
    // These three exclude each other. Without a report the reply count still has its default of 0,
    // and testing it would add a false "made 0 replies" to a crash; a call that threw is likewise
    // not blamed for its reply count as well.
    if (call.end != End::kReported) {
        findings.push_back(EndFinding(call.end, call.signal, call.exitStatus, timeoutSeconds));
    } else if (call.threw) {
        findings.push_back("threw " + call.exception);
    } else if (call.replies != 1) {
        findings.push_back("made " + std::to_string(call.replies) + " replies instead of one");
    }
    // Tested whatever the end was, so a call that crashed after printing gets both findings. The
    // count is of all bytes written, while the quote comes from stdoutText, which holds only the
    // first ones.
    if (call.stdoutBytes != 0) {
        findings.push_back("wrote " + std::to_string(call.stdoutBytes) + " bytes to stdout (" +
                           Quoted(call.stdoutText) + "), which the host's replies use");
    }
    if (!call.badReply.empty()) {
        findings.push_back("replied with data that is no valid UTF-8 JSON: " + call.badReply);
    }
    // What was left behind is judged by the shared LeftFindings, so its wording is the same for
    // one call as for other work of a child.
    for (std::string& left : LeftFindings(call.stdoutChanged, call.processesLeft)) {
        findings.push_back(std::move(left));
    }
    return findings;
}

std::vector<std::string> LeftFindings(const std::string& stdoutChanged, std::size_t processesLeft) {
    std::vector<std::string> findings;
    // Only the exact word "closed" selects the first phrase; every other text that is not empty
    // counts as redirected.
    if (stdoutChanged == "closed") {
        findings.push_back("closed stdout, where the host writes its replies");
    } else if (!stdoutChanged.empty()) {
        findings.push_back("redirected stdout, where the host writes its replies");
    }
    if (processesLeft != 0) {
        // Not how many: that differs with the moment they are counted.
        findings.push_back("leaves processes behind, still running when it was done");
    }
    return findings;
}

// `growth` is unsigned, so a caller whose count fell must pass 0; a negative difference would wrap
// to a huge number and be reported.
std::string ResourceFinding(Resource resource, std::size_t growth, std::size_t calls) {
    // Mappings get the larger of the two allowances: over 10000 calls that is 10000 / 16 = 625,
    // while descriptors and threads keep 16. Below 272 calls the quotient is at most 16 and the
    // fixed slack rules.
    const std::size_t slack = resource == Resource::kMappings
                                  ? std::max(kResourceSlack, calls / kCallsPerAllocatorMapping)
                                  : kResourceSlack;
    // Growth equal to the slack still passes; the first value reported for descriptors is 17.
    if (growth <= slack) {
        return "";
    }
    struct Words {
        const char* one;
        const char* many;
    };
    const Words words =
        resource == Resource::kDescriptors ? Words{"a descriptor open", "descriptors open"}
        : resource == Resource::kMappings  ? Words{"a mapping", "mappings"}
                                           : Words{"a thread running", "threads running"};
    // One left for at least every second call is worded as "per call". Over 10000 calls, 5000
    // descriptors give "a descriptor open per call" and 4999 give "descriptors open"; the count
    // follows in both cases.
    const bool perCall = growth * 2 >= calls;
    return std::string("leaves ") + (perCall ? words.one + std::string(" per call") : words.many) +
           " (" + std::to_string(growth) + " more after " + std::to_string(calls) + " calls)";
}

std::string SummaryLine(const MethodSummary& method) {
    return method.method + ": " + std::to_string(method.calls) + " calls, " +
           std::to_string(method.succeeded) + " succeeded";
}

std::string NoSuccessFinding(const MethodSummary& method) {
    // Without a call that kept the contract every call is a finding already.
    if (method.succeeded != 0 || !method.ranRuns) {
        return "";
    }
    // The wording follows the number of distinct codes, not of calls: codes {7} read "every one
    // answered error 7", codes {7, 9} read "they answered errors 7, 9".
    std::string answered =
        method.errorCodes.size() == 1 ? "every one answered error " : "they answered errors ";
    for (std::size_t i = 0; i < method.errorCodes.size(); ++i) {
        answered += (i == 0 ? "" : ", ") + std::to_string(method.errorCodes[i]);
    }
    return "no call of " + method.method + " succeeded: " + answered +
           "; the leak and thread rules ran on error paths only";
}

std::vector<std::string> CutShortNotes(const MethodSummary& method) {
    std::vector<std::string> notes;
    // When the runs never started, their counts are 0 by default, and comparing them with the plan
    // would report runs as cut short that were not made.
    if (!method.ranRuns) {
        return notes;
    }
    const auto note = [&](const char* run, std::size_t made, std::size_t planned) {
        // A run of 1200 measured leak calls gives "1200 of 10000 calls"; a run that reached its
        // plan gives no note.
        if (made < planned) {
            notes.push_back(method.method + ": the " + run + " was cut short by the time limit: " +
                            std::to_string(made) + " of " + std::to_string(planned) + " calls");
        }
    };
    // Each count is set against the constant that sizes its run: 10000 leak calls without the
    // warm-up, and 8 * 500 = 4000 calls over all threads.
    note("leak run", method.leakCalls, kLeakCalls);
    note("thread run", method.concurrentCalls, kConcurrentThreads * kCallsPerThread);
    return notes;
}

std::vector<std::string> ConcurrentFindings(const ConcurrentRecord& run, int timeLimitSeconds,
                                            const std::vector<std::string>& together) {
    // `when` is the tail that every finding of this run shares, so it is settled before anything
    // is judged.
    std::string when =
        " while called from " + std::to_string(kConcurrentThreads) + " threads at once";
    if (!together.empty()) {
        when = " while ";
        for (std::size_t i = 0; i < together.size(); ++i) {
            // Joins names as in prose: A, B and C become "A, B and C". The test for i == 0 comes
            // first, so a single name gets no joiner although it is also the last.
            when += (i == 0 ? "" : i + 1 == together.size() ? " and " : ", ") + together[i];
        }
        when +=
            " were called mixed from " + std::to_string(kConcurrentThreads) + " threads at once";
    }
    // A child that did not report left no counts to judge, so its end is the only finding.
    if (run.end != End::kReported) {
        return {EndFinding(run.end, run.signal, run.exitStatus, timeLimitSeconds) + when};
    }
    std::vector<std::string> findings;
    // Wrong replies and exceptions are counted apart, so one run can yield both findings.
    if (run.wrongReplies != 0) {
        findings.push_back(std::to_string(run.wrongReplies) + " of " + std::to_string(run.calls) +
                           " calls made no reply or several" + when +
                           " (state shared between calls without a lock?)");
    }
    if (run.threw != 0) {
        findings.push_back(std::to_string(run.threw) + " of " + std::to_string(run.calls) +
                           " calls threw" + when);
    }
    return findings;
}

// Copies the text between marks and puts `scratch` in place of each mark: "{scratch}/a" with
// "/tmp/x" gives "/tmp/x/a". A value without a mark comes back unchanged.
std::string WithScratch(const std::string& value, const std::string& scratch) {
    static constexpr char kMark[] = "{scratch}";
    std::string result;
    std::size_t from = 0;
    for (std::size_t at = value.find(kMark); at != std::string::npos;
         at = value.find(kMark, from)) {
        result.append(value, from, at - from).append(scratch);
        // The search goes on in `value` behind the mark, never in the result, so a `scratch` that
        // itself contains the mark is not expanded again. sizeof counts the ending NUL, hence the
        // - 1.
        from = at + sizeof kMark - 1;
    }
    return result.append(value, from, std::string::npos);
}

std::string LeakFinding(std::int64_t growthBytes, std::size_t calls) {
    // The heap may also shrink over a run, which is why the growth is signed; zero or less is no
    // leak.
    if (calls < kLeakMinCalls || growthBytes <= 0) {
        return "";
    }
    // Divided as floating point, since whole numbers would round 8.9 down to 8 and hide it. Over
    // 10000 calls, 80000 bytes are exactly 8.0 and pass, 90000 are 9.0 and are reported.
    const double perCall = static_cast<double>(growthBytes) / static_cast<double>(calls);
    if (perCall <= kLeakBytesPerCall) {
        return "";
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "leaks %.0f bytes per call (the heap grew by %lld bytes over %zu calls)", perCall,
                  static_cast<long long>(growthBytes), calls);
    return text;
}

// Decodes one sequence per round and answers with the offset of its lead byte, even when a later
// byte is the wrong one. E2 82 AC, for example, gathers 0x2, 0x82 and then 0x20AC, which is valid.
std::size_t InvalidUtf8At(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t min = 0;
        std::uint32_t point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            // `min` is the smallest code point that needs this length; a smaller result means an
            // overlong form.
            length = 2, min = 0x80, point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, min = 0x800, point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, point = lead & 0x07;
        } else {
            // Reached by a continuation byte without a lead (0x80 to 0xBF) and by 0xF8 to 0xFF,
            // which start no sequence.
            return i;
        }
        // Keeps text[i + k] below inside the text when the last sequence is cut off.
        if (text.size() - i < length) {
            return i;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return i;
            }
            point = (point << 6) | (next & 0x3F);
        }
        // C0 80 decodes to 0, below 0x80, and is overlong; ED A0 80 decodes to 0xD800, a
        // surrogate; F4 90 80 80 decodes to 0x110000, past the last code point.
        if (point < min || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return i;
        }
        i += length;
    }
    return std::string_view::npos;
}

std::string ReplyTextProblem(const std::string& line) {
    // Bytes are tested before syntax, so text with both faults is described by its first bad byte.
    // An empty line has no bad byte and is left to ParseJson.
    const std::size_t bad = InvalidUtf8At(line);
    if (bad != std::string_view::npos) {
        char text[64];
        std::snprintf(text, sizeof text, "byte 0x%02x at byte offset %zu is not UTF-8",
                      static_cast<unsigned char>(line[bad]), bad);
        return text;
    }
    Json::Value value;
    std::string why;
    if (!ParseJson(line, &value, &why)) {
        return "it does not read back as JSON (" + why + ")";
    }
    return "";
}

std::string MixedCutShortNote(const std::string& module, std::size_t made) {
    // The plan is 8 threads * 2000 calls = 16000 calls for the whole module.
    const std::size_t planned = kConcurrentThreads * kMixedCallsPerThread;
    if (made >= planned) {
        return "";
    }
    return module + ": the mixed run was cut short by the time limit: " + std::to_string(made) +
           " of " + std::to_string(planned) + " calls";
}

std::string SignalName(int signal) {
    // glibc's sigabbrev_np gives the name without its prefix ("SEGV") and null for a number it
    // does not know.
    const char* name = sigabbrev_np(signal);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

namespace {

// One module, method and rule with every input that broke it, in the order
// first found.
struct FindingGroup {
    std::string module;
    std::string method;
    std::string rule;
    std::vector<std::string> inputs;
};

// Merges findings by module, method and rule in one pass, keeping the order in which each group
// was first met. An input is listed as often as it was found; repeats are not removed.
std::vector<FindingGroup> Grouped(const std::vector<Finding>& findings) {
    using Key = std::tuple<std::string, std::string, std::string>;
    std::vector<FindingGroup> groups;
    // Holds positions in `groups`, not pointers, because push_back may move the elements.
    std::map<Key, std::size_t> where;
    for (const Finding& finding : findings) {
        // emplace offers the position the next new group would get and changes nothing if the key
        // is known. The push_back below must therefore follow at once for a new key, or the stored
        // positions no longer fit.
        const auto placed =
            where.emplace(Key(finding.module, finding.method, finding.rule), groups.size());
        if (placed.second) {
            groups.push_back({finding.module, finding.method, finding.rule, {}});
        }
        // A finding without an input still makes its group, which then ends up with an empty list.
        if (!finding.input.empty()) {
            groups[placed.first->second].inputs.push_back(finding.input);
        }
    }
    return groups;
}

}  // namespace

std::vector<std::string> FindingLines(const std::vector<Finding>& findings) {
    std::vector<std::string> lines;
    for (const FindingGroup& group : Grouped(findings)) {
        std::string line =
            group.module + ": " + (group.method.empty() ? "" : group.method + ": ") + group.rule;
        // Five inputs a to e give ", called with a; b; c (and 2 more)"; a group without inputs
        // ends after its rule.
        for (std::size_t i = 0; i < group.inputs.size() && i < kInputsNamed; ++i) {
            line += (i == 0 ? ", called with " : "; ") + group.inputs[i];
        }
        if (group.inputs.size() > kInputsNamed) {
            line += " (and " + std::to_string(group.inputs.size() - kInputsNamed) + " more)";
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<Json::Value> FindingObjects(const std::vector<Finding>& findings) {
    std::vector<Json::Value> objects;
    for (const FindingGroup& group : Grouped(findings)) {
        Json::Value object(Json::objectValue);
        object["finding"] = group.rule;
        object["module"] = group.module;
        // A finding about the module's table has no method and gets null here, where the text line
        // leaves the part out.
        object["method"] = group.method.empty() ? Json::Value() : Json::Value(group.method);
        Json::Value inputs(Json::arrayValue);
        // All inputs are listed, without the limit of kInputsNamed that the text lines have.
        for (const std::string& input : group.inputs) {
            inputs.append(input);
        }
        object["inputs"] = inputs;
        objects.push_back(object);
    }
    return objects;
}

Json::Value SummaryObject(const MethodSummary& method) {
    Json::Value object(Json::objectValue);
    object["summary"] = method.method;
    object["module"] = method.module;
    object["calls"] = static_cast<Json::Int64>(method.calls);
    object["succeeded"] = static_cast<Json::Int64>(method.succeeded);
    // This list and the notes below are created as arrays first, so a method without errors or cut
    // runs shows [] and not null.
    Json::Value codes(Json::arrayValue);
    for (const int code : method.errorCodes) {
        codes.append(code);
    }
    object["errorCodes"] = codes;
    Json::Value notes(Json::arrayValue);
    for (const std::string& note : CutShortNotes(method)) {
        notes.append(note);
    }
    object["cutShort"] = notes;
    return object;
}

}  // namespace orvahost::check
