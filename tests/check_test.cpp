// zefhost --check: its rules as pure functions, and the program on modules
// that break the host's contract (tests/faulty_module.cpp, one fault per
// method) and on ours, which keep it.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/check_rules.h"
#include "host/elf_array.h"
#include "module/api_entry.h"
#include "platform/orvasim.h"
#include "tests/support/host_process.h"
#include "tests/support/module_fixture.h"

namespace {

namespace check = orvahost::check;

// ---- the rules -------------------------------------------------------------

TEST(CheckRules, CallFindingsNameEachBrokenRule) {
    // Starts from a record with one reply, the least that yields no finding, so each case below
    // states only how its call differs. Without that 1, every case could carry a "made 0 replies"
    // line as well.
    const auto call = [](auto change) {
        check::CallRecord record;
        record.replies = 1;
        change(record);
        return record;
    };
    struct Case {
        const char* label;
        check::CallRecord record;
        // The full list expected, in order. The comparison is between whole vectors, so an extra
        // finding fails a case just as a missing one does.
        std::vector<std::string> findings;
    };
    const Case kCases[] = {
        {"KeepsTheContract", call([](check::CallRecord&) {}), {}},
        {"NoReply",
         call([](check::CallRecord& r) { r.replies = 0; }),
         {"made 0 replies instead of one"}},
        {"TwoReplies",
         call([](check::CallRecord& r) { r.replies = 2; }),
         {"made 2 replies instead of one"}},
        // An exception says nothing about the replies made before it.
        {"Threw",
         call([](check::CallRecord& r) {
             // No reply and an exception together: only the exception is expected, so the missing
             // reply is not reported a second time as a broken rule of its own.
             r.replies = 0;
             r.threw = true;
             r.exception = "std::logic_error (\"no\")";
         }),
         {"threw std::logic_error (\"no\")"}},
        {"Crashed",
         call([](check::CallRecord& r) {
             // The reply count stays 1 here. The way the call ended is the one thing reported, and
             // the signal appears by name, not by number.
             r.end = check::End::kSignal;
             r.signal = SIGSEGV;
         }),
         {"crashed with SIGSEGV"}},
        {"Aborted",
         call([](check::CallRecord& r) {
             r.end = check::End::kSignal;
             r.signal = SIGABRT;
         }),
         {"crashed with SIGABRT"}},
        {"TookTooLong",
         call([](check::CallRecord& r) { r.end = check::End::kTimeout; }),
         {"took longer than 5 s"}},
        {"Exited",
         call([](check::CallRecord& r) {
             r.end = check::End::kExit;
             r.exitStatus = 3;
         }),
         {"ended the process (exit status 3) instead of returning"}},
        // What it wrote is quoted, escaped and cut.
        {"WroteToStdout",
         call([](check::CallRecord& r) {
             // The quotes come out as \x22, the newline as \n and the byte 1 as \x01. The finding
             // therefore stays on one line, and the quotes around the sample are the only bare
             // ones in it.
             r.stdoutText = "debug \"x\"\n\x01";
             r.stdoutBytes = 12;
         }),
         {"wrote 12 bytes to stdout (\"debug \\x22x\\x22\\n\\x01\"), which the host's replies "
          "use"}},
        {"WroteMuchToStdout",
         call([](check::CallRecord& r) {
             // The text kept and the bytes counted are separate fields. Here 64 characters are
             // kept of 100000 written: the finding gives the full count, quotes the first 40
             // characters and marks the cut with "...".
             r.stdoutText = std::string(64, 'a');
             r.stdoutBytes = 100000;
         }),
         {"wrote 100000 bytes to stdout (\"" + std::string(40, 'a') +
          "...\"), which the host's replies use"}},
        {"BadReplyText",
         call([](check::CallRecord& r) { r.badReply = "byte 0xff at byte offset 1 is not UTF-8"; }),
         {"replied with data that is no valid UTF-8 JSON: byte 0xff at byte offset 1 is not "
          "UTF-8"}},
        {"SeveralAtOnce",
         call([](check::CallRecord& r) {
             // Two rules broken by one call give two findings, the replies before the output. A
             // maintainer who reorders the checks in CallFindings changes this list.
             r.replies = 2;
             r.stdoutBytes = 1;
             r.stdoutText = "x";
         }),
         {"made 2 replies instead of one",
          "wrote 1 bytes to stdout (\"x\"), which the host's replies use"}},
    };
    for (const Case& c : kCases) {
        // The 5 is the time limit in seconds. It shows only in the text of the timeout case, "took
        // longer than 5 s".
        EXPECT_EQ(check::CallFindings(c.record, 5), c.findings) << c.label;
    }
}

TEST(CheckRules, ConcurrentAndLeakFindings) {
    // A run of 4000 calls with nothing counted against it has no finding. The two counters set
    // next are independent: 7 wrong replies and 2 exceptions give two lines, the replies first,
    // each measured against the same 4000.
    check::ConcurrentRecord run;
    run.calls = 4000;
    EXPECT_TRUE(check::ConcurrentFindings(run, 10).empty());
    run.wrongReplies = 7;
    run.threw = 2;
    EXPECT_EQ(check::ConcurrentFindings(run, 10),
              (std::vector<std::string>{"7 of 4000 calls made no reply or several while called "
                                        "from 8 threads at once (state shared between calls "
                                        "without a lock?)",
                                        "2 of 4000 calls threw while called from 8 threads at "
                                        "once"}));
    // Only the end and the signal are set. A run that crashed is reported by the crash alone,
    // without a line about its calls.
    check::ConcurrentRecord crashed;
    crashed.end = check::End::kSignal;
    crashed.signal = SIGSEGV;
    EXPECT_EQ(check::ConcurrentFindings(crashed, 10),
              std::vector<std::string>{"crashed with SIGSEGV while called from 8 threads at once"});

    // Heap growth in bytes, the calls it was measured over, and the finding expected, where an
    // empty string means none.
    struct Leak {
        std::int64_t growth;
        std::size_t calls;
        std::string finding;
    };
    // Growth is judged per call. 80000 bytes over 10000 calls is 8 a call and still passes, while
    // 240003 over 10000 is reported as 24 a call, the fraction dropped. A heap that shrank passes,
    // and 999 calls give no verdict even at 2320000 bytes.
    const Leak kLeaks[] = {
        {0, 10000, ""},
        {-4096, 10000, ""},
        // A cache that fills once is not a leak.
        {65536, 10000, ""},
        {80000, 10000, ""},
        {80001 * 3, 10000,
         "leaks 24 bytes per call (the heap grew by 240003 bytes over 10000 calls)"},
        {2320000, 10000,
         "leaks 232 bytes per call (the heap grew by 2320000 bytes over 10000 calls)"},
        // Too few calls to tell.
        {2320000, 999, ""},
    };
    for (const Leak& c : kLeaks) {
        EXPECT_EQ(check::LeakFinding(c.growth, c.calls), c.finding) << c.growth << "/" << c.calls;
    }
}

TEST(CheckRules, LeftoversAndResourcesPerRun) {
    // What a whole run leaves behind: what became of stdout ("" when it is unchanged) and how many
    // processes are still running.
    struct Left {
        std::string stdoutChanged;
        std::size_t processes;
        std::vector<std::string> findings;
    };
    // The number of processes decides only whether the finding is made: 3 and 1 give the same
    // words. When both rules are broken, stdout comes first.
    const Left kLefts[] = {
        {"", 0, {}},
        {"closed", 0, {"closed stdout, where the host writes its replies"}},
        {"redirected", 0, {"redirected stdout, where the host writes its replies"}},
        {"", 3, {"leaves processes behind, still running when it was done"}},
        {"closed",
         1,
         {"closed stdout, where the host writes its replies",
          "leaves processes behind, still running when it was done"}},
    };
    for (const Left& c : kLefts) {
        EXPECT_EQ(check::LeftFindings(c.stdoutChanged, c.processes), c.findings)
            << c.stdoutChanged << "/" << c.processes;
    }
    // A call's own record carries them too.
    check::CallRecord record;
    // One reply, so that the processes left are the record's only broken rule and the list has a
    // single line.
    record.replies = 1;
    record.processesLeft = 2;
    EXPECT_EQ(check::CallFindings(record, 5),
              std::vector<std::string>{"leaves processes behind, still running when it was done"});

    // A kind of resource, how many more of it there are after the calls, the number of calls, and
    // the finding expected, empty for none.
    struct Resource {
        check::Resource resource;
        std::size_t growth;
        std::size_t calls;
        std::string finding;
    };
    // Growth up to 16 passes whatever the calls. Mappings must also exceed one in 16 calls: 625 of
    // 10000 is exactly that and passes, 626 does not, and 17 of 100 is over both bounds.
    // Descriptors have no such second bound, as 17 of 10000 is reported. The wording turns to "per
    // call" for growth near the number of calls; 1000 of 2000 already counts, 17 of 100 does not.
    const Resource kResources[] = {
        {check::Resource::kDescriptors, 0, 10000, ""},
        // A pool or a cache that fills once.
        {check::Resource::kDescriptors, 16, 10000, ""},
        {check::Resource::kDescriptors, 17, 10000,
         "leaves descriptors open (17 more after 10000 calls)"},
        {check::Resource::kDescriptors, 10000, 10000,
         "leaves a descriptor open per call (10000 more after 10000 calls)"},
        // Cut at the process's limit, still about one a call.
        {check::Resource::kDescriptors, 1000, 2000,
         "leaves a descriptor open per call (1000 more after 2000 calls)"},
        {check::Resource::kThreads, 10000, 10000,
         "leaves a thread running per call (10000 more after 10000 calls)"},
        {check::Resource::kMappings, 20000, 10000,
         "leaves a mapping per call (20000 more after 10000 calls)"},
        // The allocator's own regions: fewer than one in 16 calls.
        {check::Resource::kMappings, 625, 10000, ""},
        {check::Resource::kMappings, 626, 10000, "leaves mappings (626 more after 10000 calls)"},
        {check::Resource::kMappings, 17, 100, "leaves mappings (17 more after 100 calls)"},
    };
    for (const Resource& c : kResources) {
        EXPECT_EQ(check::ResourceFinding(c.resource, c.growth, c.calls), c.finding)
            << c.growth << "/" << c.calls;
    }

    // With method names as a third argument the finding is about a mixed run. The names are joined
    // with commas and a final "and", and the words "called mixed" set it apart from the run of a
    // single method.
    check::ConcurrentRecord crashed;
    crashed.end = check::End::kSignal;
    crashed.signal = SIGSEGV;
    EXPECT_EQ(check::ConcurrentFindings(crashed, 10, {"A v1 add", "A v1 list", "A v1 del"}),
              std::vector<std::string>{"crashed with SIGSEGV while A v1 add, A v1 list and A v1 "
                                       "del were called mixed from 8 threads at once"});
    // Nothing but the end is set, and one line is expected: when the report of a call is lost, its
    // other fields say nothing that could be reported.
    check::CallRecord lost;
    lost.end = check::End::kLostReport;
    EXPECT_EQ(check::CallFindings(lost, 5),
              std::vector<std::string>{
                  "closed or replaced a descriptor it did not open (the check's own)"});
}

TEST(CheckRules, SummarySaysWhatWentUntested) {
    // Builds the summary of a method that ran in full: both run counts equal their planned
    // numbers, which is what keeps CutShortNotes silent. Each case then lowers or clears only what
    // it is about.
    const auto method = [](auto change) {
        check::MethodSummary summary;
        summary.method = "A v1 list";
        summary.calls = 14202;
        summary.succeeded = 14002;
        summary.leakCalls = check::kLeakCalls;
        summary.concurrentCalls = check::kConcurrentThreads * check::kCallsPerThread;
        // Says that the leak and thread runs took place at all. A zero count means a run cut short
        // only when this is true; the NoRuns case depends on the difference.
        summary.ranRuns = true;
        change(summary);
        return summary;
    };
    struct Case {
        const char* label;
        check::MethodSummary summary;
        std::string noSuccess;
        std::vector<std::string> cutShort;
    };
    const Case kCases[] = {
        {"AllRan", method([](check::MethodSummary&) {}), "", {}},
        {"OneErrorOnly",
         method([](check::MethodSummary& m) {
             // One distinct code gives "every one answered error 1001". Two or more codes change
             // the sentence to a list of them, as the next case shows.
             m.succeeded = 0;
             m.errorCodes = {1001};
         }),
         "no call of A v1 list succeeded: every one answered error 1001; the leak and thread "
         "rules ran on error paths only",
         {}},
        {"Errors",
         method([](check::MethodSummary& m) {
             m.succeeded = 0;
             m.errorCodes = {1, 1001};
         }),
         "no call of A v1 list succeeded: they answered errors 1, 1001; the leak and thread "
         "rules ran on error paths only",
         {}},
        // Every call broke a rule: its findings say so already.
        {"NoRuns",
         method([](check::MethodSummary& m) {
             m.succeeded = 0;
             // With no runs made, neither function has anything to say: the zero counts below are
             // not taken for cut runs, and the lack of any success is not reported either.
             m.ranRuns = false;
             m.leakCalls = 0;
             m.concurrentCalls = 0;
         }),
         "",
         {}},
        {"CutShort",
         method([](check::MethodSummary& m) {
             // Both counts fall below their plans, 2970 of 10000 and 1200 of 4000, which gives one
             // note for each run, the leak run first. The successes are untouched, so there is no
             // finding beside the notes.
             m.leakCalls = 2970;
             m.concurrentCalls = 1200;
         }),
         "",
         {"A v1 list: the leak run was cut short by the time limit: 2970 of 10000 calls",
          "A v1 list: the thread run was cut short by the time limit: 1200 of 4000 calls"}},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(check::NoSuccessFinding(c.summary), c.noSuccess) << c.label;
        EXPECT_EQ(check::CutShortNotes(c.summary), c.cutShort) << c.label;
    }
    // The plan for a mixed run is computed from the constants and not written out, so the expected
    // text follows a change to either. A count equal to the plan gives no note.
    constexpr std::size_t kPlanned = check::kConcurrentThreads * check::kMixedCallsPerThread;
    EXPECT_EQ(check::MixedCutShortNote("m.so", kPlanned), "");
    EXPECT_EQ(check::MixedCutShortNote("m.so", 1999),
              "m.so: the mixed run was cut short by the time limit: 1999 of " +
                  std::to_string(kPlanned) + " calls");
    EXPECT_EQ(check::SummaryLine(method([](check::MethodSummary&) {})),
              "A v1 list: 14202 calls, 14002 succeeded");

    struct Scratch {
        std::string value;
        std::string expanded;
    };
    // Each complete "{scratch}" is replaced, wherever it stands and however often. An opening
    // without its closing brace stays as it is, and a brace left over after a match is kept:
    // "a{scratch}}" becomes "a/s}".
    const Scratch kScratch[] = {
        {"", ""},
        {"plain", "plain"},
        {"{scratch}", "/s"},
        {"{scratch}/notes:{scratch}", "/s/notes:/s"},
        {"{scratch", "{scratch"},
        {"a{scratch}}", "a/s}"},
    };
    for (const Scratch& c : kScratch) {
        EXPECT_EQ(check::WithScratch(c.value, "/s"), c.expanded) << c.value;
    }
}

TEST(CheckRules, Utf8AndReplyText) {
    struct Case {
        std::string text;
        // The offset where the faulty sequence begins, not the byte at which it turns out to be
        // faulty; npos when the whole text is valid. "ab" followed by a lone lead byte gives 2,
        // and a surrogate after "x" gives 1.
        std::size_t badAt;
    };
    const std::size_t none = std::string::npos;
    const Case kCases[] = {
        {"", none},
        {"plain", none},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", none},
        {"\xf4\x8f\xbf\xbf", none},  // U+10FFFF, the last
        {"a\xff", 1},
        {"ab\xc3", 2},                // cut short
        {"\xc3\x28", 0},              // no continuation byte
        {"\xc0\xaf", 0},              // overlong '/'
        {"\xe0\x80\xaf", 0},          // overlong, three bytes
        {"x\xed\xa0\x80", 1},         // a surrogate
        {"\xf4\x90\x80\x80", 0},      // past U+10FFFF
        {"\x80", 0},                  // a lone continuation byte
        {"\xf8\x88\x80\x80\x80", 0},  // five bytes
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(check::InvalidUtf8At(c.text), c.badAt) << c.text;
    }
    // The text is judged in two ways: its bytes must be UTF-8, and it must then parse as JSON
    // again. The last example has only ASCII bytes and the form of a JSON number, but its value is
    // beyond the range of a double, so it fails the second test alone.
    EXPECT_EQ(check::ReplyTextProblem("{\"a\":\"caf\xc3\xa9\"}"), "");
    EXPECT_EQ(check::ReplyTextProblem("\"\xff\""), "byte 0xff at byte offset 1 is not UTF-8");
    EXPECT_NE(check::ReplyTextProblem("1e+9999").find("does not read back as JSON"),
              std::string::npos);
}

TEST(CheckRules, InputsCoverEveryTypeOnce) {
    // A call without parameters passes an empty object, not null, so a handler sees the same type
    // as in a call that has some.
    EXPECT_EQ(check::NoParameters().params, Json::Value(Json::objectValue));
    const check::Input unknown = check::UnknownParameter();
    EXPECT_EQ(unknown.params.getMemberNames(), std::vector<std::string>{check::kUnknownParameter});

    const std::vector<check::Input> probes = check::ProbesOf("p");
    // The counts by type further down add up to this: 1 null, 2 booleans, 3 integers, 1 real, 3
    // strings, 2 arrays and 2 objects make 14. A new probe needs both this number and the count of
    // its type raised.
    ASSERT_EQ(probes.size(), 14u);
    // Labels go into a set, so that a repeated one shows as a smaller size. Types go into a
    // multiset, because several probes share a type and their number is what gets checked.
    std::set<std::string> labels;
    std::multiset<Json::ValueType> types;
    for (const check::Input& probe : probes) {
        ASSERT_EQ(probe.params.size(), 1u) << probe.label;
        ASSERT_TRUE(probe.params.isMember("p")) << probe.label;
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix "p=". The label is all a reader of a finding has to tell which input broke the
        // rule.
        EXPECT_EQ(probe.label.rfind("p=", 0), 0u) << probe.label;
        labels.insert(probe.label);
        types.insert(probe.params["p"].type());
    }
    EXPECT_EQ(labels.size(), probes.size());
    // null, true and false, 0 and -1 and the large one, 1.5, the four
    // strings, the two arrays and the two objects.
    EXPECT_EQ(types.count(Json::nullValue), 1u);
    EXPECT_EQ(types.count(Json::booleanValue), 2u);
    EXPECT_EQ(types.count(Json::intValue), 3u);
    EXPECT_EQ(types.count(Json::realValue), 1u);
    EXPECT_EQ(types.count(Json::stringValue), 3u);
    EXPECT_EQ(types.count(Json::arrayValue), 2u);
    EXPECT_EQ(types.count(Json::objectValue), 2u);
    // Finds a probe by its label, so the checks below do not depend on the order of the list. A
    // label that is not there is a test failure and gives a null value.
    const auto valueOf = [&](const std::string& label) {
        for (const check::Input& probe : probes) {
            if (probe.label == "p=" + label) {
                return probe.params["p"];
            }
        }
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and the lookup returns.
        ADD_FAILURE() << "no probe " << label;
        return Json::Value();
    };
    // The largest signed 64-bit number must arrive whole. Had it passed through a double on the
    // way, it would have been rounded and the comparison would fail.
    EXPECT_EQ(valueOf("9223372036854775807").asInt64(), INT64_MAX);
    EXPECT_EQ(check::InvalidUtf8At(
                  valueOf("a string with invalid UTF-8 bytes (\"\\xff\\xfe\")").asString()),
              0u);
    EXPECT_EQ(valueOf("a string of 65536 bytes").asString().size(), 65536u);
}

TEST(CheckRules, FindingLinesGatherTheInputsOfOneRule) {
    // Five of these findings share module, method and rule, though others stand between them. They
    // must come together as one group, placed where its first member stood, while the same rule in
    // n.so stays apart.
    const std::vector<check::Finding> findings = {
        {"m.so", "A v1 get", "made 0 replies instead of one", "no parameters"},
        {"m.so", "", "the API table has no end record", ""},
        {"m.so", "A v1 get", "made 0 replies instead of one", "x=null"},
        {"m.so", "A v1 get", "crashed with SIGSEGV", "x=[]"},
        {"m.so", "A v1 get", "made 0 replies instead of one", "x=true"},
        {"m.so", "A v1 get", "made 0 replies instead of one", "x=false"},
        {"m.so", "A v1 get", "made 0 replies instead of one", "x=0"},
        {"n.so", "A v1 get", "made 0 replies instead of one", "no parameters"},
    };
    // A line names the first three inputs and counts the rest: five inputs give three names and
    // "(and 2 more)". A finding without a method, such as the one on the API table, leaves out
    // both the method and the "called with" part.
    EXPECT_EQ(check::FindingLines(findings),
              (std::vector<std::string>{
                  "m.so: A v1 get: made 0 replies instead of one, called with no parameters; "
                  "x=null; x=true (and 2 more)",
                  "m.so: the API table has no end record",
                  "m.so: A v1 get: crashed with SIGSEGV, called with x=[]",
                  "n.so: A v1 get: made 0 replies instead of one, called with no parameters",
              }));
    EXPECT_TRUE(check::FindingLines({}).empty());

    // The same groups for a machine, every input kept.
    const std::vector<Json::Value> objects = check::FindingObjects(findings);
    // The eight findings fall into four groups. This check is fatal because the lines after it
    // index into the vector.
    ASSERT_EQ(objects.size(), 4u);
    EXPECT_EQ(objects[0], zeftest::J(R"({"finding":"made 0 replies instead of one","module":"m.so",
        "method":"A v1 get","inputs":["no parameters","x=null","x=true","x=false","x=0"]})"));
    // An empty method becomes null and an empty input gives an empty list, so a program reading
    // this can tell a finding about a module from one about a method.
    EXPECT_EQ(objects[1], zeftest::J(R"({"finding":"the API table has no end record",
        "module":"m.so","method":null,"inputs":[]})"));
    // The successes are never set and come out as 0. The leak run made 10 calls of its 10000 and
    // the thread run all of its own, so cutShort holds one note and not two.
    check::MethodSummary summary;
    summary.module = "m.so";
    summary.method = "A v1 get";
    summary.calls = 14202;
    summary.errorCodes = {1001};
    summary.ranRuns = true;
    summary.leakCalls = 10;
    summary.concurrentCalls = check::kConcurrentThreads * check::kCallsPerThread;
    EXPECT_EQ(check::SummaryObject(summary),
              zeftest::J(R"({"summary":"A v1 get","module":"m.so","calls":14202,"succeeded":0,
        "errorCodes":[1001],"cutShort":[
        "A v1 get: the leak run was cut short by the time limit: 10 of 10000 calls"]})"));
}

// ---- the program -----------------------------------------------------------

struct CheckRun {
    // The exit status. The tests below rely on three values: 0 when there is no finding, 1 when
    // there is one, and 2 when the arguments or a module are refused before any checking.
    int status;
    std::vector<std::string> lines;  // stdout
    std::string all;                 // stdout and stderr
};

// A folder of the test's own, removed with what it holds.
class Scratch {
public:
    Scratch() {
        // mkdtemp writes the final name over the X's in place, which is why the pattern is a
        // string that can be changed and is stored only after the call. temp_directory_path
        // follows TMPDIR, so a folder made while a test has changed that variable lies in the new
        // place.
        std::string pattern = std::filesystem::temp_directory_path().string() + "/check-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot make " << pattern;
        }
        path_ = pattern;
    }
    ~Scratch() {
        // With an error code passed in, a failed removal is reported there and not thrown, since
        // an exception leaving a destructor would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would name the same folder, and the first of the two to go would delete it under the
    // other.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Every file under `folder` with what it holds.
std::map<std::string, std::string> Contents(const std::string& folder) {
    // Compared before and after a run, this map shows a file added, removed or changed. Folders
    // are not in it, so an empty folder left behind goes unnoticed here; where that matters the
    // tests ask is_empty as well.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            std::ifstream file(entry.path());
            files[entry.path().string()] =
                std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
    }
    return files;
}

// zefhost with ARGUMENTS (after an environment's NAME=VALUE words, if any);
// stdout's lines apart, and stdout and stderr together.
CheckRun Check(const std::string& arguments, const std::string& environment = "") {
    // Holds only the file that catches stderr. It is made in the test's own temporary folder and
    // not in a TMPDIR given through `environment`, so it cannot spoil a test that expects that
    // folder to be empty afterwards.
    const Scratch scratch;
    const std::string errFile = scratch.Path() + "/stderr";
    // The environment's words come first because they are a command prefix, such as "env
    // NAME=VALUE" or "timeout 60 env ...". The arguments go to the shell as they are, so a caller
    // must quote whatever holds spaces or braces.
    const zeftest::CommandRun out = zeftest::RunCommand(environment + " '" ZEF_HOST_PATH "' " +
                                                        arguments + " 2>'" + errFile + "'");
    // `all` starts as stdout and gets stderr appended below, so the two follow one another and are
    // not interleaved as they were written. The file must be read before the function returns,
    // when the folder goes with it.
    CheckRun run{out.status, {}, out.out};
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
        run.lines.push_back(line);
    }
    std::ifstream err(errFile);
    run.all += std::string(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return run;
}

// The one line about `method`, or "" (several are a failure).
std::string LineAbout(const std::vector<std::string>& lines, const std::string& method) {
    std::string found;
    for (const std::string& line : lines) {
        // The colons on both sides make this an exact match of the method's part in "module:
        // method: rule". A name that merely begins with the same letters is not taken for it.
        if (line.find(": " + method + ": ") != std::string::npos) {
            // Nothing has been found before the first match, so this passes once and fails from
            // the second line on.
            EXPECT_EQ(found, "") << "two lines about " << method;
            found = line;
        }
    }
    return found;
}

TEST(CheckProgram, NamesEachFaultyMethodWithItsFault) {
    // The module's path begins each finding, so it is kept in a variable and checked as a prefix
    // of each line.
    const std::string module = ZEF_FAULTY_MODULE_PATH;
    const zeftest::CommandRun run =
        zeftest::RunCommand("'" ZEF_HOST_PATH "' --check --module '" + module + "' 2>/dev/null");
    EXPECT_EQ(run.status, 1) << run.out;
    std::vector<std::string> lines;
    std::istringstream text(run.out);
    for (std::string line; std::getline(text, line);) {
        // With stderr discarded, stdout may hold nothing but findings about this one module. A
        // stray line, or a finding about the module as a whole, fails here.
        EXPECT_EQ(line.rfind(module + ": T.Faulty v1 ", 0), 0u) << line;
        lines.push_back(line);
    }
    struct Case {
        const char* method;
        std::string says;  // "": the method keeps the contract
    };
    std::vector<Case> cases = {
        {"keeps", ""},
        {"twice", "made 2 replies instead of one, called with no parameters"},
        {"never", "made 0 replies instead of one, called with no parameters"},
        {"throws",
         "threw std::runtime_error (\"the faulty module gave up\"), called with no parameters"},
#ifndef ZEF_SANITIZED
        {"crashes", "crashed with SIGSEGV, called with names=[]"},
#else
        // AddressSanitizer reports the crash itself and ends the process
        // with a status of its own (below).
        {"crashes", ", called with names=[]"},
#endif
        {"prints",
         "wrote 22 bytes to stdout (\"faulty module: called\\n\"), which the host's replies use, "
         "called with no parameters"},
        // Replies on the wrong response, or on one already gone: either way
        // the run from several threads names it.
        {"races", "while called from 8 threads at once"},
        {"blocks", "took longer than 5 s, called with no parameters"},
    };
#ifndef ZEF_SANITIZED
    // A sanitizer's allocator keeps its heap where mallinfo2 does not look.
    cases.push_back({"leaks", "bytes per call (the heap grew by"});
#endif
    // Each method is looked up by name, so the order of the lines does not matter. An empty
    // expectation demands that there be no line at all, which is what LineAbout's empty result
    // stands for.
    for (const Case& c : cases) {
        const std::string line = LineAbout(lines, std::string("T.Faulty v1 ") + c.method);
        if (c.says.empty()) {
            EXPECT_EQ(line, "") << c.method;
        } else {
            EXPECT_NE(line.find(c.says), std::string::npos) << c.method << ": " << line;
        }
    }
#ifdef ZEF_SANITIZED
    const std::string crash = LineAbout(lines, "T.Faulty v1 crashes");
    EXPECT_TRUE(crash.find(": crashed with SIGSEGV, called") != std::string::npos ||
                crash.find(": ended the process (exit status 1) instead of returning, called") !=
                    std::string::npos)
        << crash;
#endif
    // Only the crash's one input broke that method; the other inputs went on.
    EXPECT_EQ(LineAbout(lines, "T.Faulty v1 crashes").find("more"), std::string::npos);
}

TEST(CheckProgram, OurModulesKeepTheContract) {
    // libZEFServer by default; the example beside it, as the appliance loads both.
    std::vector<std::string> modules = {""};
#ifdef ZEF_EXAMPLE_PATH
    // Both modules go into a single command, so their methods are also checked against each other
    // for double bindings.
    modules.push_back("--module '" ZEF_MODULE_PATH "' --module '" ZEF_EXAMPLE_PATH "'");
#endif
    for (const std::string& module : modules) {
        // The user's appliance stays as it was, though "set" switches the
        // server on and off; the check's own is gone at the end.
        const Scratch scratch;
        // An appliance is set up here and its files recorded before the check is pointed at it
        // through ORVA_SIM_ROOT. Equal contents afterwards show that the check worked on another
        // root although this one was on offer.
        const std::string userRoot = scratch.Path() + "/user-root";
        // A temporary folder used by this run alone, so that anything the check leaves behind can
        // be seen. It has to exist beforehand, as TMPDIR must name a folder that is there.
        const std::string temporary = scratch.Path() + "/tmp";
        ASSERT_TRUE(std::filesystem::create_directory(temporary));
        std::string problem;
        ASSERT_TRUE(orvasim::InitRoot(userRoot, &problem)) << problem;
        const std::map<std::string, std::string> before = Contents(userRoot);
        const CheckRun run = Check(
            "--check " + module, "env ORVA_SIM_ROOT='" + userRoot + "' TMPDIR='" + temporary + "'");
        EXPECT_EQ(run.status, 0) << module << "\n" << run.all;
        EXPECT_TRUE(run.lines.empty()) << module << "\n" << run.all;
        // A loaded machine may cut a run short, which the summary says.
        EXPECT_TRUE(run.all.find("every one keeps the host's contract") != std::string::npos ||
                    run.all.find("no finding, but ") != std::string::npos)
            << run.all;
        EXPECT_EQ(Contents(userRoot), before) << module;
        EXPECT_TRUE(std::filesystem::is_empty(temporary)) << module;
    }
}

// A small ELF file, of either class and byte order, as a linker lays one
// out: a start-up array of two slots (the C runtime's entry, which no
// relocation covers, and the module's global object constructor, relocated
// by the kind of relocation asked for), the symbols naming them, and the
// section headers last.
struct ElfLayout {
    // Chooses the ELF class: 64-bit when true, 32-bit when false. The class changes the width of
    // an address and also the place of many fields, which is why offsets below come in pairs.
    bool wide;
    bool big;
    std::uint32_t relocation;  // 4 RELA, 9 REL, 19 RELR
};

// The bytes of a built file, with the two numbers a test needs to find any field of any section
// header and overwrite it.
struct ElfFile {
    std::string bytes;
    std::uint64_t sectionHeaders = 0;  // where they start
    std::uint64_t entrySize = 0;
};

// Overwrites `width` bytes at `at` with the low bytes of `value`, in either byte order; the string
// must already reach that far. Writing 0x0102 with width 2 puts 02 in the first byte and 01 in the
// second, and with `big` the other way round.
void Put(std::string* bytes, std::uint64_t at, unsigned width, std::uint64_t value, bool big) {
    for (unsigned i = 0; i < width; ++i) {
        (*bytes)[at + (big ? width - 1 - i : i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// The header is reserved as zeros, the parts are appended one after another with their offsets
// noted, the section headers follow, and only then are the header's own fields filled in. Sections
// are numbered 0 none, 1 section names, 2 array, 3 relocations, 4 symbols and 5 symbol strings;
// the tests below address them by these numbers.
ElfFile MakeElf(const ElfLayout& layout) {
    const bool w = layout.wide;
    const unsigned word = w ? 8 : 4;
    // The array's address in memory, which differs from its offset in the file. Relocations speak
    // of the address, so a reader has to translate between the two through the section header.
    constexpr std::uint64_t kArrayAddress = 0x1000;
    constexpr std::uint64_t kRuntimeEntry = 0x200;
    constexpr std::uint64_t kConstructor = 0x300;
    ElfFile file;
    std::string& b = file.bytes;
    // The size of the ELF header, 64 or 52 bytes by class. Fields not written later stay zero,
    // among them the file type and the machine, so a reader that insisted on a known machine would
    // fail these tests.
    b.assign(w ? 64 : 52, '\0');
    // The literal is split because a hex escape takes in every hex digit after it: written in one
    // piece, the E of "ELF" would become part of the escape.
    b.replace(0, 4,
              "\x7f"
              "ELF");
    // These bytes identify the file: the class (2 for 64-bit), the byte order (2 for most
    // significant byte first) and the format's version, which is 1.
    b[4] = w ? 2 : 1;
    b[5] = layout.big ? 2 : 1;
    b[6] = 1;
    // Adds a part to the end and returns the offset at which it starts, so the section headers can
    // point to it without any offset worked out by hand.
    const auto append = [&](const std::string& data) {
        const std::uint64_t at = b.size();
        b += data;
        return at;
    };
    // Encodes a list of numbers in the layout's byte order. Two values of width 8 give 16 bytes,
    // ready to be appended.
    const auto words = [&](std::initializer_list<std::uint64_t> values, unsigned width) {
        std::string data(values.size() * width, '\0');
        std::uint64_t at = 0;
        for (std::uint64_t v : values) {
            Put(&data, at, width, v, layout.big);
            at += width;
        }
        return data;
    };
    // The length is given because the text holds zero bytes, at the first of which a plain
    // conversion would stop. The names start at 1, 11, 23, 28 and 36, and these are the numbers in
    // the first column of `headers`: a changed name shifts all the ones after it.
    const std::string names = std::string("\0.shstrtab\0.init_array\0.rel\0.symtab\0.strtab\0", 44);
    const std::uint64_t namesAt = append(names);
    const bool rela = layout.relocation == 4;
    // Where the second slot's target stands depends on the relocation. A RELA record carries it as
    // its addend, so the slot holds 0 and a reader that looks only at the slot gets it wrong; for
    // the other two kinds the slot itself holds 0x300.
    const std::uint64_t arrayAt = append(words({kRuntimeEntry, rela ? 0 : kConstructor}, word));
    const std::uint64_t slot1 = kArrayAddress + word;
    std::string relocations;
    // The 3 in the packed form is binary 11: the lowest bit marks the word as a bitmap and not an
    // address, and the bit above it stands for the word after the one just named, which is the
    // second slot.
    if (layout.relocation == 19) {
        // The first slot's address, then a bitmap whose first bit is the next;
        // each slot holds its own target.
        relocations = words({kArrayAddress, 3}, word);
    } else if (rela) {
        // Place, info and addend. The info value 8 leaves the symbol part zero in both classes,
        // since the symbol starts at bit 32 in ELF64 and at bit 8 in ELF32, so the target comes
        // from the addend alone.
        relocations = words({slot1, 8, kConstructor}, word);  // symbol 0: relative
    } else {
        relocations = words({slot1, 8}, word);  // symbol 0: relative
    }
    const std::uint64_t relocationsAt = append(relocations);
    // As with the section names, the length keeps the zero bytes. "frame_dummy" starts at 1 and
    // the constructor's name at 13, the offsets that the symbol records use; the table is 34 bytes
    // long.
    const std::string strings = std::string("\0frame_dummy\0_GLOBAL__sub_I_x.cpp\0", 34);
    std::string symbols(3 * (w ? 24 : 16), '\0');
    const std::uint64_t record = w ? 24 : 16;
    // Record 0 stays all zero, as the format reserves it. The section number of the two real
    // symbols is never written and stays 0, which means undefined; the imports test builds on
    // that.
    for (std::uint64_t i = 1; i < 3; ++i) {
        const std::uint64_t at = i * record;
        Put(&symbols, at, 4, i == 1 ? 1 : 13, layout.big);
        Put(&symbols, at + (w ? 4 : 12), 1, 0x02, layout.big);  // local function
        // The value is the function's address, equal to a slot's target. This match is the only
        // link between a slot and its name. In ELF32 the value stands before the info byte, in
        // ELF64 after it.
        Put(&symbols, at + (w ? 8 : 4), word, i == 1 ? kRuntimeEntry : kConstructor, layout.big);
    }
    const std::uint64_t symbolsAt = append(symbols);
    const std::uint64_t stringsAt = append(strings);
    file.entrySize = w ? 64 : 40;
    // The section headers begin after all the other parts and end the file. Cutting off even one
    // byte therefore damages the last of them.
    file.sectionHeaders = b.size();
    b.append(6 * file.entrySize, '\0');
    struct Header {
        std::uint32_t name, type;
        std::uint64_t address, offset, size;
        std::uint32_t link;
        std::uint64_t entrySize;
    };
    // The size of one relocation record: a single word when packed, three words for RELA and two
    // for REL. For a 64-bit file that is 8, 24 and 16 bytes.
    const std::uint64_t relocationEntry =
        layout.relocation == 19 ? word : (rela ? 3 : 2) * static_cast<std::uint64_t>(word);
    // One row for each section, in the order of the numbers the tests use. The relocations link to
    // section 4, their symbols, and the symbols link to section 5, their strings; a new section in
    // between would need both links changed. Only the array has an address, as nothing else is
    // looked up by one.
    const Header headers[] = {
        {0, 0, 0, 0, 0, 0, 0},
        {1, 3, 0, namesAt, names.size(), 0, 0},
        {11, 14, kArrayAddress, arrayAt, 2ull * word, 0, word},
        {23, layout.relocation, 0, relocationsAt, relocations.size(), 4, relocationEntry},
        {28, 2, 0, symbolsAt, symbols.size(), 5, record},
        {36, 3, 0, stringsAt, strings.size(), 0, 0},
    };
    for (std::uint64_t i = 0; i < 6; ++i) {
        const std::uint64_t at = file.sectionHeaders + i * file.entrySize;
        const Header& h = headers[i];
        Put(&b, at, 4, h.name, layout.big);
        Put(&b, at + 4, 4, h.type, layout.big);
        // From here on the fields lie at different places in the two classes, because the flags,
        // address, offset and size before them are a word wide each. The fields not written
        // (flags, info, alignment) stay zero.
        Put(&b, at + (w ? 16 : 12), word, h.address, layout.big);
        Put(&b, at + (w ? 24 : 16), word, h.offset, layout.big);
        Put(&b, at + (w ? 32 : 20), word, h.size, layout.big);
        Put(&b, at + (w ? 40 : 24), 4, h.link, layout.big);
        Put(&b, at + (w ? 56 : 36), word, h.entrySize, layout.big);
    }
    // The file header is completed last: where the section headers start, the size of one, how
    // many there are, and which section holds their names. The first of these is a word wide and
    // the others two bytes.
    Put(&b, w ? 40 : 32, word, file.sectionHeaders, layout.big);
    Put(&b, w ? 58 : 46, 2, file.entrySize, layout.big);
    Put(&b, w ? 60 : 48, 2, 6, layout.big);
    Put(&b, w ? 62 : 50, 2, 1, layout.big);
    return file;
}

// Each test on built files runs over all of these, as a reader may be right for one class or byte
// order and wrong for another. The three kinds of relocation are spread over them.
const ElfLayout kElfLayouts[] = {
    {true, false, 4},   // x86-64, AArch64
    {true, false, 19},  // packed relative relocations
    {true, true, 4},    // s390x
    {false, false, 9},  // i386, ARM
    {false, true, 9},   // big-endian 32-bit
    {false, false, 19},
};

std::string Label(const ElfLayout& layout) {
    return std::string(layout.wide ? "ELF64" : "ELF32") + (layout.big ? " MSB" : " LSB") +
           " relocation type " + std::to_string(layout.relocation);
}

TEST(ElfArray, NamesTheGlobalObjectConstructorsOfEitherClassAndByteOrder) {
    for (const ElfLayout& layout : kElfLayouts) {
        const orvahost::ArrayReading reading =
            orvahost::ReadArraySlots(MakeElf(layout).bytes, ".init_array");
        EXPECT_TRUE(reading.problems.empty())
            << Label(layout) << ::testing::PrintToString(reading.problems);
        // Fatal, since the lines below read both slots. The first slot must be reported too,
        // although it does not count as a global object's constructor.
        ASSERT_EQ(reading.slots.size(), 2u) << Label(layout);
        EXPECT_EQ(reading.slots[0].target, 0x200u) << Label(layout);
        EXPECT_EQ(reading.slots[0].function, "frame_dummy") << Label(layout);
        EXPECT_EQ(reading.slots[1].target, 0x300u) << Label(layout);
        // Both slots go in and one name comes out: "frame_dummy" belongs to the C runtime and is
        // filtered out by its name.
        EXPECT_EQ(orvahost::GlobalObjectConstructors(reading.slots),
                  std::vector<std::string>{"_GLOBAL__sub_I_x.cpp"})
            << Label(layout);
        // Asking for an array the file does not have gives no slots.
        EXPECT_TRUE(orvahost::ReadArraySlots(MakeElf(layout).bytes, ".fini_array").slots.empty());
    }
}

// An untrusted file: whatever it claims, nothing is read past its end or a
// record's (the address sanitizer build is the proof), and what cannot be
// read is a problem, never a slot.
TEST(ElfArray, ReadsNothingPastTheEndOfAMalformedFile) {
    for (const ElfLayout& layout : kElfLayouts) {
        const ElfFile good = MakeElf(layout);
        const bool w = layout.wide;
        const unsigned word = w ? 8 : 4;
        // Every truncation: the section headers are last, so each loses one.
        for (std::size_t size = 0; size < good.bytes.size(); ++size) {
            const orvahost::ArrayReading reading =
                orvahost::ReadArraySlots(good.bytes.substr(0, size), ".init_array");
            EXPECT_FALSE(reading.problems.empty()) << Label(layout) << " cut to " << size;
            EXPECT_TRUE(reading.slots.empty()) << Label(layout) << " cut to " << size;
        }
        // The offset in the file of one field of one section header, given the field's place in
        // each class. For the array's file offset in a 64-bit file, header(2, 24, 16) is the start
        // of the headers plus 2 * 64 + 24.
        const auto header = [&](unsigned section, unsigned field64, unsigned field32) {
            return good.sectionHeaders + section * good.entrySize + (w ? field64 : field32);
        };
        struct Fault {
            const char* what;
            std::uint64_t at;
            unsigned width;
            std::uint64_t value;
            // Whether the fault also matters to a file with packed relocations. The faults in the
            // relocation section do not, so they are left out for those layouts.
            bool packedToo = true;
        };
        // The largest number a word of this class can hold. Offsets close to it check that sums do
        // not wrap: in 64 bits, huge - 8 plus a header of 64 bytes comes to 55, which would look
        // like a place inside the file.
        const std::uint64_t huge = w ? ~0ull : 0xffffffffull;
        const Fault kFaults[] = {
            {"section headers past the end", w ? 40u : 32u, word, huge - 8},
            {"more section headers than the file holds", w ? 60u : 48u, 2, 0xffff},
            {"section headers smaller than the format's", w ? 58u : 46u, 2, 1},
            {"array past the end", header(2, 24, 16), word, huge - 4},
            {"array longer than the file", header(2, 32, 20), word, huge - 4},
            // Packed relocations are never read: a slot they cover holds its target.
            {"relocations past the end", header(3, 24, 16), word, good.bytes.size(), false},
            {"relocations longer than the file", header(3, 32, 20), word, huge, false},
            {"relocation records of no size", header(3, 56, 36), word, 1, false},
            {"symbols past the end", header(4, 24, 16), word, huge - 2},
            {"symbol records of no size", header(4, 56, 36), word, 0},
            {"symbol strings in no section", header(4, 40, 24), 4, 99},
        };
        for (const Fault& fault : kFaults) {
            if (layout.relocation == 19 && !fault.packedToo) {
                continue;
            }
            // A fresh copy for each fault, so that the file is good apart from one field and a
            // problem reported can have no other cause.
            std::string bytes = good.bytes;
            Put(&bytes, fault.at, fault.width, fault.value, layout.big);
            const orvahost::ArrayReading reading = orvahost::ReadArraySlots(bytes, ".init_array");
            EXPECT_FALSE(reading.problems.empty()) << Label(layout) << ": " << fault.what;
            EXPECT_TRUE(reading.slots.empty()) << Label(layout) << ": " << fault.what;
        }
        // Names that run past their table are no names, and no read.
        std::string bytes = good.bytes;
        // Of the constructor's name, which starts at 13, only one byte is left in the table, with
        // no zero to end it. The slot's target is still known, so the slot stays in the result
        // with an empty name and is not dropped.
        Put(&bytes, header(5, 32, 20), word, 14, layout.big);  // strings end within a name
        const orvahost::ArrayReading reading = orvahost::ReadArraySlots(bytes, ".init_array");
        ASSERT_EQ(reading.slots.size(), 2u) << Label(layout);
        EXPECT_EQ(reading.slots[1].function, "") << Label(layout);
    }
}

// The counterpart of Put: takes the bytes from the most significant down, shifting the value by
// eight bits each time. The bytes 01 02 read as 0x0102 with `big` and as 0x0201 without.
std::uint64_t Get(const std::string& bytes, std::uint64_t at, unsigned width, bool big) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[at + (big ? i : width - 1 - i)]);
        value = (value << 8) | byte;
    }
    return value;
}

// The imports of a file are the undefined symbols of its dynamic table: the
// small file above with its symbol table made the dynamic one and its first
// symbol defined (in section 2).
TEST(ElfArray, NamesTheImportsOfEitherClassAndByteOrder) {
    for (const ElfLayout& layout : kElfLayouts) {
        const ElfFile plain = MakeElf(layout);
        const bool w = layout.wide;
        const unsigned word = w ? 8 : 4;
        const auto header = [&](unsigned section, unsigned field64, unsigned field32) {
            return plain.sectionHeaders + section * plain.entrySize + (w ? field64 : field32);
        };
        const std::uint64_t record = w ? 24 : 16;
        // Reads back where the symbols start from their section header, so that this test does not
        // repeat MakeElf's arithmetic.
        const std::uint64_t symbolsAt = Get(plain.bytes, header(4, 24, 16), word, layout.big);
        std::string good = plain.bytes;
        // Two changes turn the plain file into one that has imports. Type 11 makes the symbol
        // table the dynamic one, and section number 2 makes the first symbol a defined one. The
        // second symbol keeps section 0 and is then the only import.
        Put(&good, header(4, 4, 4), 4, 11, layout.big);                   // the dynamic table
        Put(&good, symbolsAt + record + (w ? 6 : 14), 2, 2, layout.big);  // frame_dummy defined
        const orvahost::ImportReading reading = orvahost::ReadImportedSymbols(good);
        EXPECT_TRUE(reading.problems.empty())
            << Label(layout) << ::testing::PrintToString(reading.problems);
        EXPECT_EQ(reading.names, std::vector<std::string>{"_GLOBAL__sub_I_x.cpp"}) << Label(layout);
        // The static table is not what the file asks of others.
        EXPECT_TRUE(orvahost::ReadImportedSymbols(plain.bytes).names.empty()) << Label(layout);
        EXPECT_TRUE(orvahost::ReadImportedSymbols(plain.bytes).problems.empty()) << Label(layout);

        // Cut at any length, the file must give a problem and no names at all; a list that is
        // merely shorter could pass for complete.
        for (std::size_t size = 0; size < good.size(); ++size) {
            const orvahost::ImportReading cut = orvahost::ReadImportedSymbols(good.substr(0, size));
            EXPECT_FALSE(cut.problems.empty()) << Label(layout) << " cut to " << size;
            EXPECT_TRUE(cut.names.empty()) << Label(layout) << " cut to " << size;
        }
        struct Fault {
            const char* what;
            std::uint64_t at;
            unsigned width;
            std::uint64_t value;
        };
        const std::uint64_t huge = w ? ~0ull : 0xffffffffull;
        // All but the first two patch the same kinds of header field as the array test. The last
        // differs in its outcome: there a name that runs past its strings left an unnamed slot,
        // here it is a problem, because an import is nothing but its name.
        const Fault kFaults[] = {
            // Read in the other byte order, the headers lie past the end.
            {"the other byte order claimed", 5, 1, layout.big ? 1u : 2u},
            {"an unknown class", 4, 1, 3},
            {"section headers past the end", w ? 40u : 32u, word, huge - 8},
            {"more section headers than the file holds", w ? 60u : 48u, 2, 0xffff},
            {"symbols past the end", header(4, 24, 16), word, huge - 2},
            {"symbols longer than the file", header(4, 32, 20), word, huge - 4},
            {"symbol records smaller than the format's", header(4, 56, 36), word, 1},
            {"symbol strings in no section", header(4, 40, 24), 4, 99},
            {"a name running past its strings", header(5, 32, 20), word, 14},
        };
        for (const Fault& fault : kFaults) {
            std::string bytes = good;
            Put(&bytes, fault.at, fault.width, fault.value, layout.big);
            const orvahost::ImportReading bad = orvahost::ReadImportedSymbols(bytes);
            EXPECT_FALSE(bad.problems.empty()) << Label(layout) << ": " << fault.what;
            EXPECT_TRUE(bad.names.empty()) << Label(layout) << ": " << fault.what;
        }
    }
    // A module as this host's linker made it asks for the appliance's calls.
    std::ifstream in(ZEF_MODULE_PATH, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being read as the
    // declaration of a function called `module`.
    const std::string module((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    const orvahost::ImportReading imports = orvahost::ReadImportedSymbols(module);
    EXPECT_TRUE(imports.problems.empty()) << ::testing::PrintToString(imports.problems);
    // Only two imports are named and the rest are left open, as the full list also depends on the
    // compiler and the libraries of the machine that built the module.
    EXPECT_THAT(imports.names, ::testing::IsSupersetOf({"zef_svr_get_status", "OLIBCFileLock"}));
}

TEST(ElfArray, SanitizerAndRuntimeStartUpCodeIsNoGlobalObject) {
    const auto slots = [](std::initializer_list<const char*> names) {
        std::vector<orvahost::ArraySlot> result;
        for (const char* name : names) {
            // The target is the same for each slot and plays no part: the decision is made from
            // the names alone.
            result.push_back(orvahost::ArraySlot{0x100, name});
        }
        return result;
    };
    struct Case {
        std::vector<orvahost::ArraySlot> slots;
        std::vector<std::string> constructors;
    };
    // The five digits after "_GLOBAL__sub_I_" are the start-up priority. Priorities 99 and 100 are
    // left out and 101 is named, since those up to 100 are reserved for the implementation. A slot
    // without a name is left out, and a name that occurs twice is listed once, at its first place.
    const Case kCases[] = {
        {slots({"frame_dummy", "_sub_I_00099_0", "asan.module_ctor", "tsan.module_ctor", ""}), {}},
        {slots({"_GLOBAL__sub_I_00099_0_a.cpp", "_GLOBAL__sub_I_00100_1_b.cpp"}), {}},
        {slots({"frame_dummy", "_GLOBAL__sub_I_a.cpp", "_GLOBAL__sub_I_00101_0_b.cpp",
                "_GLOBAL__sub_I_a.cpp"}),
         {"_GLOBAL__sub_I_a.cpp", "_GLOBAL__sub_I_00101_0_b.cpp"}},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(orvahost::GlobalObjectConstructors(c.slots), c.constructors);
    }
}

// A module with a global object that has a constructor is a finding naming
// the rule; one whose globals are all constant-initialised is not.
TEST(CheckProgram, FindsGlobalObjectsWithAConstructor) {
    const CheckRun found = Check("--check --module '" ZEF_GLOBAL_OBJECT_MODULE_PATH "'");
    EXPECT_EQ(found.status, 1) << found.all;
    // Compares with a whole line of stdout, so the wording is pinned from the module's path to the
    // advice at the end. The name includes the source file, which must therefore keep its own.
    EXPECT_NE(std::find(found.lines.begin(), found.lines.end(),
                        ZEF_GLOBAL_OBJECT_MODULE_PATH
                        ": runs code at load: _GLOBAL__sub_I_load_objects_module.cpp constructs a "
                        "global object; the host's rule is no global object with a constructor "
                        "(constant-initialise it, like a std::mutex or a constexpr table, or make "
                        "it on first use)"),
              found.lines.end())
        << found.all;
    const CheckRun clean = Check("--check --module '" ZEF_CONSTANT_INIT_MODULE_PATH "'");
    EXPECT_EQ(clean.status, 0) << clean.all;
    EXPECT_TRUE(clean.lines.empty()) << clean.all;
}

TEST(CheckProgram, ReportsTablesThatBreakTheRules) {
    struct Case {
        std::string modules;
        int status;
        // Looked for in stdout and stderr together, and only as a part of them, so other findings
        // about the same module do not disturb a case.
        std::string says;
    };
    // The size of the table is taken from sizeof(APIEntry), so the expected text stays right where
    // pointers have another width. In the second case the order of the modules matters: the
    // finding goes to the later one and names the earlier.
    const Case kCases[] = {
        {"--module '" ZEF_ENDLESS_TABLE_MODULE_PATH "'", 1,
         std::string(ZEF_ENDLESS_TABLE_MODULE_PATH) +
             ": the API table has no end record: gTable (" + std::to_string(sizeof(APIEntry)) +
             " bytes) ends after 1 record without one; end the table with the all-zero record "
             "{nullptr, 0, nullptr, nullptr}"},
        // The same method from two modules: the host would bind only the first.
        {"--module '" ZEF_PLAIN_MODULE_PATH "' --module '" ZEF_SYMBOLIC_MODULE_PATH "'", 1,
         ZEF_SYMBOLIC_MODULE_PATH ": ORVA.Plain v1 echo: is bound by " ZEF_PLAIN_MODULE_PATH
                                  " too; the host refuses the second binding, so this module's "
                                  "is never called"},
        // An echo hands invalid UTF-8 back as it came.
        {"--module '" ZEF_SYMBOLIC_MODULE_PATH "'", 1,
         "ORVA.Plain v1 echo: replied with data that is no valid UTF-8 JSON: byte 0xff at byte "
         "offset 1 is "
         "not UTF-8, called with text=a string with invalid UTF-8 bytes"},
    };
    for (const Case& c : kCases) {
        const CheckRun run = Check("--check " + c.modules);
        EXPECT_EQ(run.status, c.status) << c.modules << "\n" << run.all;
        EXPECT_NE(run.all.find(c.says), std::string::npos) << c.modules << "\n" << run.all;
    }
}

// A word no other process's environment holds, for --check-env to mark
// every process the check starts.
std::string UniqueMark() {
    // The process number keeps test programs running side by side apart. The clock value is needed
    // as well, because one test asks for several marks within the same process.
    return "ZEF_CHECK_TEST_MARK=" + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The processes whose environment holds `mark`.
std::vector<std::string> ProcessesMarked(const std::string& mark) {
    // Children inherit the environment, so the mark also finds processes that have left their
    // parent or their process group. The test's own process does not hold it, as the mark is
    // passed only to the command it starts.
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // /proc also holds entries that are not processes; only names made up entirely of digits
        // are.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may end between being listed and being read, and another user's environment
        // cannot be opened. Either way the text is empty and the process is not counted.
        std::ifstream file(entry.path() / "environ");
        const std::string environ((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
        if (environ.find(mark) != std::string::npos) {
            found.push_back(name);
        }
    }
    return found;
}

TEST(CheckProgram, ContainsWhatItsModulesDo) {
    constexpr const char* kNoSubreaper = "this system offers the check no subreaper";
#ifdef ZEF_EMULATED
    // The emulator refuses the subreaper: the check says so and goes on,
    // and the daemon the fixture starts on every call would outlive it.
    const CheckRun plain = Check("--check --module '" ZEF_PLAIN_MODULE_PATH "'");
    // The check must name the missing ability in its output and not pass over it in silence. The
    // rest of the test is skipped here, as it counts on daemons being found.
    EXPECT_NE(plain.all.find(kNoSubreaper), std::string::npos) << plain.all;
    GTEST_SKIP() << "the emulator offers no subreaper, which finding a daemon needs";
#endif
    const std::string mark = UniqueMark();
    const Scratch scratch;
    // Past this the check itself hangs: its time limits are 2 s a call.
    const CheckRun run = Check("--check --check-timeout 2 --module '" ZEF_ESCAPING_MODULE_PATH
                               "' --module '" ZEF_SLEEPY_LOAD_MODULE_PATH "'",
                               "timeout 60 env '" + mark + "' TMPDIR='" + scratch.Path() + "'");
    EXPECT_EQ(run.status, 1) << run.all;
    struct Case {
        const char* method;
        std::string says;
    };
    const Case kCases[] = {
        {"closes", "took longer than 2 s, called with no parameters"},
        {"stops", "took longer than 2 s, called with no parameters"},
        {"forks",
         "leaves processes behind, still running when it was done, called with no parameters"},
        {"leaks", "leaves a descriptor open per call"},
        // 64, and a sanitizer's own thread where it has one.
        {"threads", "leaves threads running ("},
        {"maps", "leaves a mapping per call"},
        {"shuts", "closed stdout, where the host writes its replies, called with no parameters"},
    };
    for (const Case& c : kCases) {
        // Searches for a line that has both the method and the fault. Unlike LineAbout this
        // accepts several lines for one method, since a method that escapes in this way may break
        // more than one rule.
        const std::string about = std::string(": T.Escape v1 ") + c.method + ": ";
        EXPECT_TRUE(std::any_of(run.lines.begin(), run.lines.end(),
                                [&](const std::string& line) {
                                    return line.find(about) != std::string::npos &&
                                           line.find(c.says) != std::string::npos;
                                }))
            << c.method << ": " << run.all;
    }
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                        ZEF_SLEEPY_LOAD_MODULE_PATH ": took longer than 2 s while it was loaded"),
              run.lines.end())
        << run.all;
    // Looked up only after the check has ended: whatever the modules started, daemons included,
    // must be gone by then and not merely reported.
    EXPECT_EQ(ProcessesMarked(mark), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_empty(scratch.Path()));
    // Confirms that the results above were reached with the subreaper in place, and not on a
    // system where the check had to do without it.
    EXPECT_EQ(run.all.find(kNoSubreaper), std::string::npos) << run.all;
}

TEST(CheckProgram, EndingSignalsEndItsChildrenAndScratch) {
    const Scratch scratch;
    const char* before = std::getenv("TMPDIR");
    // Copied before setenv is called, because changing the variable may invalidate the pointer
    // getenv returned. After this `before` is only compared with null, to know whether the
    // variable was set at all.
    const std::string kept = before != nullptr ? before : "";
    // Set in the test's own environment, from which the host inherits it. The scratch folder was
    // made before this, so it lies in the original temporary folder.
    setenv("TMPDIR", scratch.Path().c_str(), 1);
    for (const int number : {SIGTERM, SIGHUP, SIGINT}) {
        const std::string mark = UniqueMark();
        // The limit of 600 s is far longer than the test takes, so it is the signal and not the
        // time limit that ends the hanging call.
        zeftest::HostProcess host(
            {"--check", "--check-timeout", "600", "--module", ZEF_HANGING_MODULE_PATH},
            zeftest::Stdout::kPipe, zeftest::Stderr::kRead, {"env", mark});
        // The signal must arrive while a handler is running; sent earlier, it could meet a host
        // that has not started any child yet.
        ASSERT_TRUE(host.AwaitErr("the handler has started")) << number;
        // Shows that the mark does find the running processes. Without this, the empty list
        // expected after the signal would prove nothing.
        EXPECT_FALSE(ProcessesMarked(mark).empty());
        host.Signal(number);
        // The host has to die of the very signal it was sent, after cleaning up, and not exit with
        // a status of its own. A shell or service manager that started it can then see why it
        // ended.
        EXPECT_EQ(host.Wait().signal, number);
        EXPECT_EQ(ProcessesMarked(mark), std::vector<std::string>{}) << number;
        EXPECT_TRUE(std::filesystem::is_empty(scratch.Path())) << number;
    }
    // The scratch folder disappears when this test returns, and later tests in the same process
    // take their temporary folder from TMPDIR. A variable that was unset before is removed again,
    // since an empty value is not the same.
    if (before != nullptr) {
        setenv("TMPDIR", kept.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

TEST(CheckProgram, LeavesTheUsersFilesAlone) {
    // A home with an appliance where the default root would be, and the
    // folder the module's own variable names.
    const Scratch scratch;
    const std::string home = scratch.Path() + "/home";
    const std::string notes = scratch.Path() + "/notes";
    const std::string temporary = scratch.Path() + "/tmp";
    ASSERT_TRUE(std::filesystem::create_directories(notes));
    ASSERT_TRUE(std::filesystem::create_directories(temporary));
    std::string problem;
    // The appliance is put where a host with neither variable set would look for it under this
    // HOME, so a check that used the default root would change files recorded below.
    ASSERT_TRUE(orvasim::InitRoot(home + "/.local/state/orva-sim", &problem)) << problem;
    const std::map<std::string, std::string> before = Contents(scratch.Path());
    // Begins with a space because it is appended to a list of "env -u NAME" words.
    const std::string environment = " HOME='" + home + "' TMPDIR='" + temporary + "'";
    struct Case {
        std::string environment;
        std::string options;
        int status;
        std::string says;
    };
    // The variables that could lead elsewhere are removed first, so that HOME alone decides the
    // default root. In the second case NOTES_DIR names the user's folder, and --check-env must win
    // over it with a folder of the check's own; otherwise the notes would land in the recorded
    // files.
    const Case kCases[] = {
        // Without its folder every call fails: the check says it tested
        // error paths only, and no more.
        {"env -u XDG_STATE_HOME -u ORVA_SIM_ROOT -u NOTES_DIR" + environment, "", 1,
         "T.Notes v1 add succeeded: every one answered error 1001; the leak and thread rules "
         "ran on error paths only"},
        {"env -u XDG_STATE_HOME -u ORVA_SIM_ROOT" + environment + " NOTES_DIR='" + notes + "'",
         "--check-env 'NOTES_DIR={scratch}'", 0, "every one keeps the host's contract"},
    };
    for (const Case& c : kCases) {
        const CheckRun run =
            Check("--check " + c.options + " --module '" ZEF_NOTES_MODULE_PATH "'", c.environment);
        EXPECT_EQ(run.status, c.status) << run.all;
        EXPECT_NE(run.all.find(c.says), std::string::npos) << run.all;
        // The closing sentence and the exit status must agree: it appears when the status is 0 and
        // at no other time.
        EXPECT_EQ(run.all.find("every one keeps") != std::string::npos, c.status == 0) << run.all;
        // Not the contents in a failure's message: 14000 notes.
        EXPECT_TRUE(Contents(scratch.Path()) == before) << c.options;
        EXPECT_TRUE(std::filesystem::is_empty(temporary)) << c.options;
    }
}

TEST(CheckProgram, SaysWhichRunsTheTimeLimitCutShort) {
    // 2 ms a call: 10000 calls in a row, or 500 on each thread, take longer
    // than the 1 s each run gets.
    const CheckRun run = Check("--check --check-timeout 1 --module '" ZEF_SLOW_MODULE_PATH "'");
    // A run cut short is not a finding: the status stays 0 and stdout stays empty. The notes are
    // therefore looked for in the combined text.
    EXPECT_EQ(run.status, 0) << run.all;
    EXPECT_TRUE(run.lines.empty()) << run.all;
    for (const char* says :
         {"T.Slow v1 get: the leak run was cut short by the time limit: ",
          "T.Slow v1 get: the thread run was cut short by the time limit: ",
          "calls: no finding, but 2 runs were cut short by the time limit (above)"}) {
        EXPECT_NE(run.all.find(says), std::string::npos) << says << "\n" << run.all;
    }
    // The summary must not claim that the contract was kept in full when part of the plan was not
    // carried out.
    EXPECT_EQ(run.all.find("every one keeps"), std::string::npos) << run.all;
}

TEST(CheckProgram, JsonGivesFindingsAndSummariesOneObjectALine) {
    const Scratch scratch;
    const CheckRun run = Check("--check --json --module '" ZEF_NOTES_MODULE_PATH "'",
                               "env -u NOTES_DIR HOME='" + scratch.Path() + "'");
    EXPECT_EQ(run.status, 1) << run.all;
    // One finding and one summary, as the module has a single method to sum up. Fatal, because
    // both lines are indexed below.
    ASSERT_EQ(run.lines.size(), 2u) << run.all;
    // Both sides are parsed before they are compared, so neither the order of the keys nor the
    // spacing matters. The method is null here: the finding stands for the module, and the
    // method's name is found only in its text.
    EXPECT_EQ(zeftest::J(run.lines[0]),
              zeftest::J(R"({"finding":"no call of T.Notes v1 add succeeded: every one answered )"
                         R"(error 1001; the leak and thread rules ran on error paths only",)"
                         R"("module":")" ZEF_NOTES_MODULE_PATH R"(","method":null,"inputs":[]})"));
    const Json::Value summary = zeftest::J(run.lines[1]);
    EXPECT_EQ(summary["summary"], "T.Notes v1 add") << run.lines[1];
    EXPECT_EQ(summary["succeeded"], 0) << run.lines[1];
    // More than the 10000 calls of the leak run alone, so the leak run was completed although each
    // call answered an error.
    EXPECT_GT(summary["calls"].asUInt64(), 10000u) << run.lines[1];
    EXPECT_EQ(summary["errorCodes"], zeftest::J("[1001]")) << run.lines[1];
}

TEST(CheckProgram, SetupCallsGiveTheSweepItsSuccessPaths) {
    const std::string module = "--module '" ZEF_SETUP_MODULE_PATH "'";
    // Without one, get answers only its error: the check says so.
    const CheckRun bare = Check("--check " + module);
    EXPECT_EQ(bare.status, 1) << bare.all;
    EXPECT_NE(bare.all.find("no call of T.Setup v1 get succeeded: every one answered error 1002"),
              std::string::npos)
        << bare.all;
    // With one, made before any other call, every later child starts from
    // its state, and its parameters are tried in set's own sweep.
    const CheckRun setup = Check("--check --json --check-call 'T.Setup 1 set name=abc' " + module);
    EXPECT_EQ(setup.status, 0) << setup.all;
    // Collected by method name, so the order in which the summaries are printed is left open.
    std::map<std::string, Json::Value> summaries;
    for (const std::string& line : setup.lines) {
        const Json::Value object = zeftest::J(line);
        // Each line has to be a summary. A finding would have the key "finding" instead and fail
        // here.
        EXPECT_TRUE(object.isMember("summary")) << line;
        summaries[object["summary"].asString()] = object;
    }
    ASSERT_EQ(summaries.size(), 2u) << setup.all;
    // Equal counts mean that no call of get failed: the state made by the setup call was there in
    // each child, whatever parameters were tried.
    EXPECT_EQ(summaries["T.Setup v1 get"]["succeeded"], summaries["T.Setup v1 get"]["calls"])
        << setup.all;
    // The typed sweep gives name a non-empty string only through the seed.
    EXPECT_GT(summaries["T.Setup v1 set"]["succeeded"].asUInt64(), 10000u) << setup.all;

    // A setup call that fails is a finding, and no state for the rest.
    const CheckRun failing = Check("--check --check-call 'T.Setup 1 set name=1' " + module);
    EXPECT_EQ(failing.status, 1) << failing.all;
    EXPECT_NE(failing.all.find(": T.Setup v1 set: answered an error to its setup call, called "
                               "with the setup call 'T.Setup 1 set name=1'"),
              std::string::npos)
        << failing.all;

    struct Refused {
        std::string call;
        std::string says;
    };
    // Each call goes wrong one step later than the one before: too few words, a version that is no
    // number, a parameter without "=", and at last a well-formed call to a method that no module
    // binds.
    const Refused kRefused[] = {
        {"T.Setup 1", "--check-call 'T.Setup 1' needs API, VERSION and METHOD"},
        {"T.Setup x set", "--check-call 'T.Setup x set': 'x' is no version"},
        {"T.Setup 1 set name",
         "--check-call 'T.Setup 1 set name': parameter 'name' is not "
         "NAME=VALUE"},
        {"T.Setup 1 del", "--check-call 'T.Setup 1 del': no loaded module binds T.Setup v1 del"},
    };
    for (const Refused& c : kRefused) {
        const CheckRun run = Check("--check --check-call '" + c.call + "' " + module);
        // Status 2, not 1: a setup call that cannot be understood or bound stops the program as a
        // bad argument does, whereas the one above that ran and failed is a finding.
        EXPECT_EQ(run.status, 2) << c.call << "\n" << run.all;
        EXPECT_NE(run.all.find(c.says), std::string::npos) << c.call << "\n" << run.all;
    }
}

TEST(CheckProgram, FindsARaceBetweenTwoMethods) {
    // Each run starts on an empty store, with no setup call.
    constexpr int kRuns = 20;
    int found = 0;
    for (int i = 0; i < kRuns; ++i) {
        const CheckRun run = Check("--check --module '" ZEF_RACING_MODULE_PATH "'");
        EXPECT_EQ(run.status, 1) << run.all;
        // Neither method may have a finding of its own. Each passes when called alone from several
        // threads, so the race can be seen only in the run that mixes the two.
        EXPECT_EQ(LineAbout(run.lines, "T.Race v1 add"), "");
        EXPECT_EQ(LineAbout(run.lines, "T.Race v1 list"), "");
        // Counts the runs that name the pair, and the total is compared at the end, so a failure
        // tells how many of the 20 runs missed it and not only that one did.
        found += run.all.find(
                     "while T.Race v1 add and T.Race v1 list were called mixed from 8 "
                     "threads at once") != std::string::npos
                     ? 1
                     : 0;
    }
    EXPECT_EQ(found, kRuns);
}

TEST(CheckProgram, RefusesWhatItCannotRun) {
    struct Case {
        std::string arguments;
        std::string says;
    };
    // Covers a module that cannot be loaded or linked, options that exclude each other, options
    // that need --check, and values out of range. A new option of the check belongs here with the
    // message for its misuse.
    const Case kCases[] = {
        {"--check --module /nonexistent/libnothing.so", "cannot load module /nonexistent"},
        {"--check --module '" ZEF_UNDEFINED_SYMBOL_MODULE_PATH "'",
         "undefined symbol: missing::Function(int)"},
        {"--check --serve", "--check and --serve exclude each other"},
        {"--check --list-methods", "--check and --list-methods exclude each other"},
        {"--check --root /tmp", "--check runs on a simulated appliance of its own; drop --root"},
        {"--check ORVA.ZEF.Server 1 get", "--check answers no request"},
        {"--check-timeout 3", "--check-timeout needs --check"},
        {"--check --check-timeout 0", "--check-timeout needs a number from 1 to 3600"},
        {"--check --check-timeout x", "--check-timeout needs a number"},
        {"--check --check-env NAME", "--check-env needs NAME=VALUE, not 'NAME'"},
        {"--check --check-env =x", "--check-env needs NAME=VALUE, not '=x'"},
        {"--check-env A=1", "--check-env needs --check"},
        {"--json", "--json needs --check"},
        {"--check-call 'A 1 m'", "--check-call needs --check"},
    };
    for (const Case& c : kCases) {
        const CheckRun run = Check(c.arguments);
        // Status 2 keeps a refusal apart from a finding, which gives 1, so a script can tell a
        // wrong command from a faulty module.
        EXPECT_EQ(run.status, 2) << c.arguments << "\n" << run.all;
        EXPECT_NE(run.all.find(c.says), std::string::npos) << c.arguments << "\n" << run.all;
    }
}

}  // namespace
