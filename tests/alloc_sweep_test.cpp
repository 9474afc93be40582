// Allocation-failure sweep: every scenario runs again and again, with the
// 1st, 2nd, ... allocation failing, until a run completes without reaching
// the armed failure. Each failed run must hand the exception to the caller
// and leave nothing behind: no reply after it, every status record released
// once, the settings lock free, no leak, and a paging output untouched.

#include <dlfcn.h>

#include <cstdarg>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "host/host.h"
#include "host/params.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/platform_doubles.h"
#include "util/attr_writer.h"
#include "util/error.h"
#include "util/json_sort.h"
#include "util/param.h"

// Weak, so the test still links without the leak checker; the symbol's address is then null and
// Leaked() must test it before calling.
extern "C" int __lsan_do_recoverable_leak_check(void) __attribute__((weak));

// The dynamic loader's own bookkeeping now reaches the allocator through our
// replacement malloc, which hides it from the leak checker's usual exemption.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:ld-linux-x86-64.so.2\n";
}
// Leak checks run after each attempt, so the list of matched suppressions would otherwise be
// printed over and over.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}

// The module logs through these; the sweep only counts, so logging itself
// never allocates and never fails.
namespace {
int gLogLines = 0;
}
extern "C" void syslog(int, const char*, ...) {
    ++gLogLines;
}
// Fortified builds turn syslog calls into this function, so both entry points need replacing.
extern "C" void __syslog_chk(int, int, const char*, ...) {
    ++gLogLines;
}

namespace {

using zeftest::PlatformScript;

constexpr long kMaxPoints = 100000;  // a sweep that never ends is a fault too

// Bad test JSON throws invalid_argument, which Sweep does not catch, so a typo in a scenario
// cannot pass for an injected failure.
Json::Value J(const std::string& text) {
    Json::Value value;
    std::string error;
    if (!orvahost::ParseJson(text, &value, &error)) {
        throw std::invalid_argument("bad JSON in test: " + text);
    }
    return value;
}

APIHandler Handler(const std::string& method) {
    // Loaded once per process and released from its owner on purpose: the module is never
    // unloaded, so handler pointers stay valid in later tests. If loading throws, the static stays
    // uninitialised and the next call tries again.
    static orvahost::Module* module = [] {
        std::string error;
        auto loaded = orvahost::Module::Load(ZEF_MODULE_PATH, &error);
        if (!loaded) {
            throw std::runtime_error(error);
        }
        return loaded.release();
    }();
    // The table ends at the entry whose api is null. Only the method name is compared, so the
    // first entry with that method wins.
    for (const APIEntry* entry = module->Table(); entry->api != nullptr; ++entry) {
        if (method == entry->method) {
            return entry->handler;
        }
    }
    throw std::runtime_error("no handler " + method);
}

bool Leaked() {
    return __lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0;
}

// Runs `attempt` with allocation n failing, for n = 1, 2, ... Returns the
// number of failure points. `check(threw)` runs after every attempt.
long Sweep(const std::string& label, const std::function<void()>& prepare,
           const std::function<void()>& attempt, const std::function<void(bool)>& check) {
    // An attempt that makes three allocations throws for n = 1, 2 and 3. At n = 4 it completes
    // without reaching the armed failure, and the sweep returns 3.
    for (long n = 1; n <= kMaxPoints; ++n) {
        SCOPED_TRACE(label + ", allocation " + std::to_string(n) + " failing");
        // Runs before arming, so allocations made while setting up are neither counted nor failed.
        prepare();
        bool threw = false;
        zeftest::ArmAllocationFailure(n);
        try {
            attempt();
        } catch (const std::bad_alloc&) {
            threw = true;
        } catch (const Json::RuntimeError&) {
            // JsonCpp copies strings with malloc and reports a null result as its own
            // RuntimeError, so an injected failure can surface as either type. Other exceptions
            // leave Sweep and fail the test.
            threw = true;
        }
        // Disarm before anything else: the expectations, messages and check below allocate too and
        // must not hit the armed failure.
        const bool reached = zeftest::DisarmAllocationFailure();
        EXPECT_EQ(threw, reached) << (reached ? "the failure was swallowed"
                                              : "an exception without an injected failure");
        check(threw);
        EXPECT_FALSE(Leaked());
        // An ASSERT inside check returns only from that lambda, so the sweep has to stop itself
        // here. HasFailure covers the whole running test: after one failed sweep, a later one in
        // the same test stops after its first attempt.
        if (::testing::Test::HasFailure()) {
            return n;
        }
        if (!reached) {
            std::cout << "[ sweep    ] " << label << ": " << (n - 1) << " failure points\n";
            return n - 1;
        }
    }
    ADD_FAILURE() << label << ": no run completed within " << kMaxPoints << " allocations";
    return kMaxPoints;
}

// ---- handlers ------------------------------------------------------------------

struct HandlerScenario {
    // Becomes part of the generated test name, so it must be unique even after its slash is
    // replaced.
    const char* name;
    const char* method;
    const char* params;  // null: no request object
    PlatformScript script;
    int code;  // the reply when no allocation fails; 0 is success
    // The handler gets a null response, and the code above is then not compared.
    bool noResponse = false;
};

// Names the scenario in test listings instead of dumping its bytes.
void PrintTo(const HandlerScenario& scenario, std::ostream* os) {
    *os << scenario.name;
}

// Starts from the default script, so each scenario states only where its platform differs from the
// default one.
PlatformScript Script(const std::function<void(PlatformScript&)>& edit) {
    PlatformScript script;
    edit(script);
    return script;
}

const char kTag[] = "ZEFMULTI-SRC-SUPPORT";
// Lives for the whole run, so the pointer that set/parseFails takes from it stays valid.
const std::string kLongPath(204, 'p');

std::vector<HandlerScenario> HandlerScenarios() {
    // The scenarios are meant to reach the handlers' different exits, since each exit allocates
    // differently. For "get", statusFill[0] answers the handler's own read and statusFill[1] the
    // multi-client probe, which separates 601 from 600.
    return {
        {"get/enabled", "get", R"({"additional":["status","x"]})", Script([](PlatformScript& s) {
             s.enabled = 1;
             s.state = 1;
             s.support = kTag;
         }),
         0},
        {"get/disabled", "get", "{}", Script([](PlatformScript& s) { s.support = "other"; }), 0},
        {"get/statusReadFails", "get", "{}",
         Script([](PlatformScript& s) { s.statusFill[0] = -1; }), 601},
        {"get/multiClientCheckFails", "get", "{}",
         Script([](PlatformScript& s) { s.statusFill[1] = -1; }), 600},
        {"get/noRequest", "get", nullptr, PlatformScript(), 101},
        {"get/noResponse", "get", "{}", PlatformScript(), 0, true},
        {"set/missing", "set", "{}", PlatformScript(), 114},
        {"set/wrongType", "set", R"({"enable":"true"})", PlatformScript(), 401},
        {"set/noRequest", "set", nullptr, PlatformScript(), 101},
        {"set/off", "set", R"({"enable":false})", PlatformScript(), 0},
        {"set/offUnregisters", "set", R"({"enable":false})",
         Script([](PlatformScript& s) { s.capability = 1; }), 0},
        {"set/offUnregisterFails", "set", R"({"enable":false})", Script([](PlatformScript& s) {
             // A nonzero capability sends "set" into its service map step. A failure there is
             // replied at once, so 609 comes back although the switch itself went through.
             s.capability = 1;
             s.unregisterResult = -1;
         }),
         609},
        {"set/ownRsyncdConf", "set", R"({"enable":true})", Script([](PlatformScript& s) {
             // Upper case on purpose: the handler compares without regard to case, so "YES" counts
             // as the daemon using its own configuration.
             s.keyValue = "YES";
             s.keyValueLength = 3;
         }),
         604},
        {"set/ownRsyncdConfSwitchFails", "set", R"({"enable":true})", Script([](PlatformScript& s) {
             s.keyValue = "yes";
             s.keyValueLength = 3;
             // The forced switch-off fails here, and that outranks the configuration error: the
             // reply is 600 rather than 604.
             s.switchResult[0] = -1;
         }),
         600},
        {"set/daemonStopped", "set", R"({"enable":true})",
         Script([](PlatformScript& s) { s.pidAlive = 0; }), 602},
        {"set/on", "set", R"({"enable":true})", PlatformScript(), 0},
        {"set/onOutcomeOne", "set", R"({"enable":true})",
         Script([](PlatformScript& s) { s.switchResult[0] = 1; }), 603},
        {"set/onRegisters", "set", R"({"enable":true})",
         Script([](PlatformScript& s) { s.capability = 1; }), 0},
        {"set/onVolumeTakesNoServices", "set", R"({"enable":true})", Script([](PlatformScript& s) {
             s.capability = 1;
             // Without the 0x4 bit the volume takes no services, so the handler skips registration
             // and still succeeds.
             s.volumeFlags = 0;
         }),
         0},
        {"set/settingsFail", "set", R"({"enable":true})", Script([](PlatformScript& s) {
             s.capability = 1;
             s.settingsResult = -1;
         }),
         605},
        {"set/noBackupVolume", "set", R"({"enable":true})", Script([](PlatformScript& s) {
             s.capability = 1;
             // Zero means no volume was found and gives 606; the negative result in the scenario
             // above is a failed lookup and gives 605.
             s.settingsResult = 0;
         }),
         606},
        {"set/parseFails", "set", R"({"enable":true})", Script([](PlatformScript& s) {
             s.capability = 1;
             s.parseResult = -1;
             s.settingsPath = kLongPath.c_str();
             s.settingsPathLength = static_cast<int>(kLongPath.size());
         }),
         607},
        {"set/registerFails", "set", R"({"enable":true})", Script([](PlatformScript& s) {
             s.capability = 1;
             s.registerResult = -1;
         }),
         608},
        {"set/switchFailsAfterRegister", "set", R"({"enable":true})", Script([](PlatformScript& s) {
             s.capability = 1;
             // The switch runs first but its result is judged last. Registration succeeds here, so
             // the saved -1 surfaces as 600; a failed registration would have replied with its own
             // code instead.
             s.switchResult[0] = -1;
         }),
         600},
    };
}

class HandlerSweep : public ::testing::TestWithParam<HandlerScenario> {};

TEST_P(HandlerSweep, FailsCleanlyAtEveryAllocation) {
    const HandlerScenario& scenario = GetParam();
    // Looked up before the sweep, so loading the module is not among the allocations made to fail.
    const APIHandler handler = Handler(scenario.method);
    const bool isGet = std::string(scenario.method) == "get";
    std::unique_ptr<orvahost::Request> request;
    std::unique_ptr<orvahost::Response> response;

    const auto prepare = [&] {
        request = scenario.params != nullptr
                      ? std::make_unique<orvahost::Request>(J(scenario.params))
                      : nullptr;
        // A fresh response for each run, since replies left from an earlier n would spoil the
        // count of exactly one.
        response = std::make_unique<orvahost::Response>();
        zeftest::SetPlatformScript(scenario.script);
    };
    const auto attempt = [&] {
        // With noResponse the response object still exists but is not passed on, so check can read
        // its empty reply list.
        handler(request.get(), scenario.noResponse ? nullptr : response.get());
    };
    const auto check = [&](bool threw) {
        const std::vector<orvahost::Reply>& replies = response->Replies();
        if (threw || scenario.noResponse) {
            EXPECT_TRUE(replies.empty()) << "a reply and an exception";
        } else {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].success, scenario.code == 0);
            EXPECT_EQ(replies[0].code, scenario.code);
        }
        // The counters hold after a throw as well as after a reply. A "get" without a request
        // fills nothing yet releases one record, because the handler's record is built before the
        // argument check; a full run fills and releases two. "set" uses none.
        const zeftest::PlatformCounters& c = zeftest::Counters();
        EXPECT_EQ(c.liveStatusRecords, 0) << "a filled status record was not released";
        EXPECT_EQ(c.dirtyRecords, 0) << "a record was handed over without zeroing";
        EXPECT_EQ(c.foreignReleases, 0);
        // "get" owns one record from its start and its probe one more.
        EXPECT_EQ(c.statusReleases, isGet ? (c.statusFills >= 2 ? 2 : 1) : 0);
        EXPECT_EQ(c.locksHeld, 0) << "the settings lock is still held";
        EXPECT_EQ(c.callsWhileLocked, 0);
    };
    Sweep(scenario.name, prepare, attempt, check);
}

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerSweep, ::testing::ValuesIn(HandlerScenarios()),
                         [](const auto& param) {
                             std::string name = param.param.name;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "get/enabled" becomes "get_enabled".
                             for (char& ch : name) {
                                 if (ch == '/') {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

// ---- utility library -------------------------------------------------------------

// A scenario whose only check is that the exception reaches the caller.
void SweepCall(const std::string& label, const std::function<void()>& attempt) {
    // Nothing is reset between runs, so objects the attempt captures by reference keep what the
    // previous run left in them. Sweep's own checks for swallowed failures and leaks still apply.
    Sweep(
        label, [] {}, attempt, [](bool) {});
}

TEST(UtilitySweep, Readers) {
    // The long strings do not fit std::string's inline buffer, so copying them must allocate; the
    // short one, the number and the null vary the element kinds.
    const Json::Value strings =
        J(R"(["alpha-long-enough-to-allocate","b",1,null,"gamma-also-long-enough"])");
    const Json::Value text = J(R"("a string value long enough to need the heap")");
    std::string s;
    std::list<std::string> list;
    std::vector<std::string> vector;
    SweepCall("GetParam(string)", [&] { ORVA_ZEF::GetParam(s, text); });
    SweepCall("GetParam(list)", [&] { ORVA_ZEF::GetParam(list, strings); });
    SweepCall("GetParam(vector)", [&] { ORVA_ZEF::GetParam(vector, strings); });
    SweepCall("GetParam(list, string)", [&] { ORVA_ZEF::GetParam(list, text); });
}

TEST(UtilitySweep, ErrorsAndWriter) {
    SweepCall("GenErr", [] { Json::Value reference = ORVA_ZEF::GenErr(210, 57); });
    orvahost::Response response;
    SweepCall("IsFail", [&] { ORVA_ZEF::IsFail(response, 114); });
    const Json::Value additional = J(R"(["size_detail_long_name","owner_long_name_too",3])");
    SweepCall("AttrWriter(value)", [&] { ORVA_ZEF::AttrWriter writer(additional); });
    ORVA_ZEF::AttrWriter writer(additional);
    // A sweep that passes ends with a run that did not fail, so the writer is fully initialised
    // again for the sweeps below.
    SweepCall("AttrWriter::init", [&] { writer.init(additional); });
    const Json::Value detail = J(R"({"used":1,"total":2})");
    SweepCall("AttrWriter::WriteAddition", [&] {
        // Built inside the attempt, so each run starts from an empty object and the reply's own
        // allocations are swept too.
        Json::Value reply(Json::objectValue);
        writer.WriteAddition(reply, "size_detail_long_name", detail);
    });
    SweepCall("AttrWriter::Write", [&] {
        Json::Value reply(Json::objectValue);
        writer.Write(reply, "enable_with_a_long_member_name", Json::Value(true));
    });
}

std::vector<Json::Value> Entries(int count) {
    std::vector<Json::Value> list;
    for (int i = 0; i < count; ++i) {
        Json::Value entry(Json::objectValue);
        // Scrambles the order without repeats as long as count shares no factor with 37 or 11. For
        // count 40 the ids run 0, 37, 34 and the name numbers 0, 11, 22, so sorting has work to do
        // and no ties. A count of zero never enters the loop.
        entry["id"] = (i * 37) % count;
        entry["name"] = "share-number-" + std::to_string((i * 11) % count) + "-with-a-long-name";
        list.push_back(entry);
    }
    return list;
}

TEST(UtilitySweep, SortAndPage) {
    const std::vector<Json::Value> list = Entries(40);
    struct Case {
        const char* sortBy;
        bool decreasing;
        int offset;
        int limit;
    };
    // The cases cover a page inside the list, a negative limit, a range from 30 to 50 that runs
    // past the 40 entries, and a limit of zero.
    const Case kCases[] = {
        {"name", false, 0, 10}, {"id", true, 5, -1}, {"", false, 30, 20}, {"name", true, 0, 0}};
    for (const Case& c : kCases) {
        const std::string label = std::string("SortAndFilterJsonByKey(") + c.sortBy + ", " +
                                  std::to_string(c.offset) + ", " + std::to_string(c.limit) + ")";
        // Comparer and sorter are built outside the sweep, so only allocations of the sorting call
        // itself are made to fail.
        ORVA_ZEF::JsonCompare compare;
        compare.SetSortBy(c.sortBy);
        compare.SetSortDecreasing(c.decreasing);
        const ORVA_ZEF::JsonSorter sorter(compare);

        Json::Value expected = J(R"({"kept":"as it was"})");
        // The expected page comes from the same call with no failure armed. The sweep therefore
        // proves that an interrupted call is harmless and a completed one repeatable, not that the
        // order is right.
        ASSERT_EQ(sorter.SortAndFilterJsonByKey(expected, "items", list, c.offset, c.limit), 0);
        const Json::Value before = J(R"({"kept":"as it was"})");
        Json::Value out;
        Sweep(
            label, [&] { out = before; },
            [&] { sorter.SortAndFilterJsonByKey(out, "items", list, c.offset, c.limit); },
            [&](bool threw) {
                if (!threw) {
                    EXPECT_EQ(out, expected);
                    return;
                }
                // Either nothing was written, or the failure came while the
                // finished page was being written.
                if (out != before) {
                    // An output that differs from its starting value must already hold the
                    // complete page.
                    EXPECT_EQ(out["items"], expected["items"]) << "a partial page was written";
                }
            });
        // Entries is deterministic, so a rebuilt list stands for the original contents.
        EXPECT_EQ(list, Entries(40)) << "the caller's list changed";
    }
    Json::Value page;
    const ORVA_ZEF::JsonCompare compare;
    const ORVA_ZEF::JsonSorter sorter(compare);
    // The page is reused from run to run and its contents are not compared.
    SweepCall("FilterJson", [&] { sorter.FilterJson(page, list, 3, 7); });
}

}  // namespace
