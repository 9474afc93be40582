// Parameter readers, the additional-field writer and the error reference on
// arbitrary JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "host/host.h"
#include "util/attr_writer.h"
#include "util/error.h"
#include "util/param.h"

namespace {

bool Parse(const uint8_t* data, std::size_t size, Json::Value* value) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // Bounds the recursion in the reader, and with it the depth that later recursive work on the
    // value, such as comparing or destroying it, has to go through.
    builder["stackLimit"] = 200;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* text = reinterpret_cast<const char*>(data);
    try {
        return reader->parse(text, text + size, value, nullptr);
    } catch (const Json::Exception&) {
        return false;  // nesting deeper than the limit: the reader throws
    }
}

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A reader leaves its target alone unless it accepted the value.
template <typename T>
void CheckReader(const Json::Value& value, const T& sentinel) {
    T target = sentinel;
    const int status = ORVA_ZEF::GetParam(target, value);
    Require(status == 0 || status == 114 || status == 401);
    // Holds one way only: 114 implies a null value, but a null may also end in 0 or 401.
    Require(status != 114 || value.isNull());
    Require(status == 0 || target == sentinel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Json::Value value;
    if (!Parse(data, size, &value)) {
        return 0;
    }
    CheckReader<std::string>(value, "sentinel");
    // The lists start non-empty, so a reader that clears its target before it rejects the value is
    // caught.
    CheckReader<std::list<std::string>>(value, {"sentinel"});
    CheckReader<std::vector<std::string>>(value, {"sentinel"});
    CheckReader<double>(value, 1.5);
    CheckReader<bool>(value, true);
    CheckReader<int>(value, 7);

    std::list<std::string> names;
    // Json::Value::size() is 0 for a string or number, so the bound of one name per element makes
    // sense for arrays only.
    if (ORVA_ZEF::GetParam(names, value) == 0 && value.isArray()) {
        Require(names.size() <= value.size());
    }

    const ORVA_ZEF::AttrWriter writer(value);
    Json::Value reply(Json::objectValue);
    if (value.isArray()) {
        for (const Json::Value& member : value) {
            if (member.isString()) {
                Require(writer.HasAddition(member.asString()));
                writer.WriteAddition(reply, member.asString(), member);
                // A name listed twice is written twice with the same value, so this still holds. A
                // missing entry would read as null and fail, since member is a string.
                Require(reply["additional"][member.asString()] == member);
            }
        }
    } else {
        writer.WriteAddition(reply, "status", value);
        // Without an array of names nothing was asked for, so the addition must leave no trace,
        // not even an empty object.
        Require(!reply.isMember("additional"));
    }
    writer.Write(reply, "enable", value);
    Require(reply["enable"] == value);

    // Input that is no int still yields a code, from its length: the four bytes of null give 4.
    const int code = value.isInt() ? value.asInt() : static_cast<int>(size);
    const Json::Value reference = ORVA_ZEF::GenErr(code, code ^ 0x5a5a);
    // XOR with a non-zero constant never gives code back, so a reference with the code in place of
    // the line fails here.
    Require(reference.size() == 3 && reference["line"].asInt() == (code ^ 0x5a5a));
    Require(reference["sec"].isString() && reference["key"].isString());

    orvahost::Response response;
    // Code 0 must leave the response without a reply; any other code must add exactly one.
    Require(ORVA_ZEF::IsFail(response, code) == (code != 0 ? 1 : 0));
    Require(response.Replies().size() == (code != 0 ? 1u : 0u));
    return 0;
}
