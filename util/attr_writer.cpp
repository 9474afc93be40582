/*
 * Keeps the set of field names a client requested and uses it to decide which optional fields
 * reach a reply. init() fills the set, HasAddition() looks names up in it, and WriteAddition()
 * asks HasAddition() before it writes; Write() does not consult it.
 */
#include "util/attr_writer.h"

namespace ORVA_ZEF {

namespace {
constexpr char kAdditionalMember[] = "additional";
}

AttrWriter::AttrWriter() = default;

AttrWriter::AttrWriter(const Json::Value& additional) {
    init(additional);
}

AttrWriter::~AttrWriter() = default;

void AttrWriter::init(const Json::Value& additional) {
    names_.clear();
    if (additional.isNull() || !additional.isArray()) {
        return;
    }
    for (Json::Value::const_iterator it = additional.begin(); it != additional.end(); ++it) {
        // Tested first because asString() would also convert a number, making 1 the name "1".
        if (it->isString()) {
            names_.insert(it->asString());
        }
    }
}

bool AttrWriter::HasAddition(const std::string& name) const {
    return names_.count(name) != 0;
}

void AttrWriter::WriteAddition(Json::Value& obj, const std::string& name,
                               const Json::Value& value) const {
    if (!HasAddition(name)) {
        return;
    }
    // operator[] creates what is absent, so a null `obj` becomes {"additional":{name: value}}.
    // Both `obj` and an existing "additional" must be null or an object.
    obj[kAdditionalMember][name] = value;
}

void AttrWriter::Write(Json::Value& obj, const std::string& name, const Json::Value& value) const {
    obj[name] = value;
}

}  // namespace ORVA_ZEF
