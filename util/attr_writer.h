#pragma once

#include <set>
#include <string>

#include <json/value.h>

#include "module/export.h"

namespace ORVA_ZEF {

// Limits a reply's optional fields to those the client named in the
// "additional" parameter (a JSON array of strings).
class ZEF_API AttrWriter {
public:
    AttrWriter();
    // Not explicit: other modules copy-initialise it (AttrWriter w = params;).
    AttrWriter(const Json::Value& additional);
    ~AttrWriter();

    // Replaces the requested names with the string members of an array.
    void init(const Json::Value& additional);
    bool HasAddition(const std::string& name) const;
    // Writes obj["additional"][name] only when the name was requested.
    void WriteAddition(Json::Value& obj, const std::string& name, const Json::Value& value) const;
    // Writes obj[name] whatever was requested.
    void Write(Json::Value& obj, const std::string& name, const Json::Value& value) const;

private:
    std::set<std::string> names_;
};

}  // namespace ORVA_ZEF
