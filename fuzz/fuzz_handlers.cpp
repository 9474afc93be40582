// Both handlers on arbitrary parameters, with every engine and platform
// answer drawn from the input (record contents without NUL bytes included).
// Each call must make exactly one reply from the failure table, release
// every status record and leave the settings lock free.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include <json/json.h>

#include "host/host.h"
#include "tests/support/platform_doubles.h"

// Feeds one handler, "get" or "set", with parameters and platform answers that are all drawn from
// the input, then checks its reply and the resources it used. The input first picks the handler,
// then fills the script for the platform doubles, then builds the parameters. The handler is taken
// from the module's table and called directly, without a registry. Afterwards the doubles'
// counters show whether records and locks were given back. Both log functions are replaced by
// empty ones, since a fortified build calls the second name in place of the first.
extern "C" void syslog(int, const char*, ...) {}
extern "C" void __syslog_chk(int, int, const char*, ...) {}

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const orvahost::Module& Module() {
    // Loaded on the first input and released from its owner on purpose: the module stays loaded
    // for the whole run, so the table and its handlers remain valid for every later input.
    static orvahost::Module* module = [] {
        std::string error;
        auto loaded = orvahost::Module::Load(ZEF_MODULE_PATH, &error);
        Require(loaded != nullptr);
        return loaded.release();
    }();
    return *module;
}

// Mostly the results the handlers test for, sometimes anything.
int Result(FuzzedDataProvider& in) {
    static const int kInteresting[] = {-1, 0, 1, 2, -2, 7};
    if (in.ConsumeBool()) {
        return in.ConsumeIntegral<int>();
    }
    // The range includes both ends, so 5 is the last index of the six values; adding a value means
    // raising it.
    return kInteresting[in.ConsumeIntegralInRange<std::size_t>(0, 5)];
}

Json::Value Param(FuzzedDataProvider& in) {
    // Both 4 and 5 reach the default, which gives parsed JSON text two of the six choices.
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            return Json::Value();
        case 1:
            return Json::Value(in.ConsumeBool());
        case 2:
            return Json::Value(in.ConsumeIntegral<int>());
        case 3:
            return Json::Value(in.ConsumeRandomLengthString(16));
        default: {
            Json::CharReaderBuilder builder;
            builder["stackLimit"] = 50;
            const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            const std::string text = in.ConsumeRandomLengthString(256);
            Json::Value value;
            try {
                // The parse result is ignored on purpose: malformed text simply leaves a value to
                // pass on, since any value will do as a parameter.
                reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
            } catch (const Json::Exception&) {
                // Nesting deeper than the limit: the reader refuses by throwing.
                return Json::Value();
            }
            return value;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // A used-up provider keeps answering with zeros, so short inputs need no size check: an empty
    // one picks "set" with a null request. The order of the draws gives saved inputs their
    // meaning, and moving one changes what they test.
    FuzzedDataProvider in(data, size);
    const bool isGet = in.ConsumeBool();

    // Texts live in these strings for the whole call.
    const std::string support = in.ConsumeRandomLengthString(32);
    const std::string key = in.ConsumeRandomLengthString(32);
    const std::string path = in.ConsumeRandomLengthString(300);

    zeftest::PlatformScript script;
    script.statusFill[0] = Result(in);
    script.statusFill[1] = Result(in);
    script.enabled = in.ConsumeIntegral<int32_t>();
    script.state = in.ConsumeIntegralInRange<int32_t>(-2, 3);
    // This text is passed without a length and so ends at its first NUL, while the key and the
    // path carry theirs and may hold NUL bytes inside.
    script.support = in.ConsumeBool() ? nullptr : support.c_str();
    script.lockResult = Result(in);
    script.keyResult = Result(in);
    script.keyValue = key.data();
    script.keyValueLength = static_cast<int>(key.size());
    script.pidAlive = Result(in);
    script.switchResult[0] = Result(in);
    script.switchResult[1] = Result(in);
    script.capability = Result(in);
    script.settingsResult = Result(in);
    script.settingsPath = path.data();
    script.settingsPathLength = static_cast<int>(path.size());  // may fill the field, no NUL
    script.parseResult = Result(in);
    script.volumeFlags = in.ConsumeIntegral<uint32_t>();
    script.registerResult = Result(in);
    script.unregisterResult = Result(in);

    Json::Value params(Json::objectValue);
    const char* const kNames[] = {"enable", "additional", "other"};
    for (const char* name : kNames) {
        // A name left out differs from one that is present with a null value, which Param can also
        // return; both cases are reached.
        if (in.ConsumeBool()) {
            params[name] = Param(in);
        }
    }
    const bool noRequest = in.ConsumeIntegralInRange<int>(0, 15) == 0;

    APIHandler handler = nullptr;
    for (const APIEntry* entry = Module().Table(); entry->api != nullptr; ++entry) {
        if (std::string(entry->method) == (isGet ? "get" : "set")) {
            handler = entry->handler;
        }
    }
    Require(handler != nullptr);

    zeftest::SetPlatformScript(script);
    orvahost::Request request(params);
    orvahost::Response response;
    handler(noRequest ? nullptr : &request, &response);

    // Checked before the reply is indexed, and it catches a handler that returns without answering
    // as well as one that answers twice.
    Require(response.Replies().size() == 1);
    const orvahost::Reply& reply = response.Replies()[0];
    static const std::set<int> kGetCodes = {101, 600, 601};
    static const std::set<int> kSetCodes = {101, 114, 401, 600, 602, 603,
                                            604, 605, 606, 607, 608, 609};
    if (reply.success) {
        Require(isGet ? reply.data.isObject() : reply.data.isNull());
    } else {
        // The sets are separate, so a code that only "set" may give, such as 401, fails the run
        // when "get" returns it.
        Require((isGet ? kGetCodes : kSetCodes).count(reply.code) == 1);
        Require(reply.data.isNull());
    }
    const zeftest::PlatformCounters& c = zeftest::Counters();
    Require(c.liveStatusRecords == 0);
    Require(c.dirtyRecords == 0);
    Require(c.foreignReleases == 0);
    // A "get" must release one record after zero or one fill and two after two or more, so a
    // record whose fill failed is still released. A "set" must release none.
    Require(c.statusReleases == (isGet ? (c.statusFills >= 2 ? 2 : 1) : 0));
    Require(c.locksHeld == 0);
    Require(c.callsWhileLocked == 0);
    return 0;
}
