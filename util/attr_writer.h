#pragma once

/// \file
/// Optional fields of a reply, written only when the client asked for them.

#include <set>
#include <string>

#include <json/value.h>

#include "module/export.h"

namespace ORVA_ZEF {

/// Limits a reply's optional fields to those the client named in the
/// "additional" parameter (a JSON array of strings). A plain value: it holds
/// a copy of the names and no reference to the request.
class ZEF_API AttrWriter {
public:
    /// A writer that writes no optional field.
    AttrWriter();
    /// A writer for the names in `additional`, as init() reads them.
    /// Not explicit: other modules copy-initialise it (AttrWriter w = params;).
    AttrWriter(const Json::Value& additional);
    /// Destroys the writer; nothing it wrote is touched.
    ~AttrWriter();

    /// Replaces the requested names with the string members of an array;
    /// other members are skipped. Null, or any value that is not an array
    /// (one string included), leaves no name requested.
    void init(const Json::Value& additional);
    /// True when `name` was requested.
    bool HasAddition(const std::string& name) const;
    /// Writes obj["additional"][name] = value only when the name was
    /// requested; otherwise `obj` is untouched (no empty "additional" member).
    void WriteAddition(Json::Value& obj, const std::string& name, const Json::Value& value) const;
    /// Writes obj[name] = value whatever was requested.
    void Write(Json::Value& obj, const std::string& name, const Json::Value& value) const;

private:
    std::set<std::string> names_;
};

}  // namespace ORVA_ZEF
