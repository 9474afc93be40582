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
/// a copy of the names and no reference to the request. Make one per call,
/// not one shared by calls that run at once: init() changes it.
///
/// \snippet reference_examples_test.cpp AttrWriter
class ZEF_API AttrWriter {
public:
    /// A writer that writes no optional field, until init().
    /// \snippet reference_examples_test.cpp AttrWriter
    AttrWriter();
    /// A writer for the names in `additional`, as init() reads them.
    /// Not explicit: other modules copy-initialise it (AttrWriter w = params;).
    ///
    /// \snippet reference_examples_test.cpp AttrWriter-construct
    AttrWriter(const Json::Value& additional);
    /// Destroys the writer; nothing it wrote is touched.
    ~AttrWriter();

    /// Replaces the requested names with the string members of an array;
    /// other members are skipped. Null, or any value that is not an array
    /// (one string included), leaves no name requested. An object's member
    /// values are no names either: {"k": "status"} requests nothing.
    ///
    /// \snippet reference_examples_test.cpp AttrWriter
    void init(const Json::Value& additional);
    /// True when `name` was requested.
    /// \snippet reference_examples_test.cpp AttrWriter
    bool HasAddition(const std::string& name) const;
    /// Writes obj["additional"][name] = value only when the name was
    /// requested; otherwise `obj` is untouched (no empty "additional" member).
    /// \snippet reference_examples_test.cpp AttrWriter
    void WriteAddition(Json::Value& obj, const std::string& name, const Json::Value& value) const;
    /// Writes obj[name] = value whatever was requested.
    /// \snippet reference_examples_test.cpp AttrWriter
    void Write(Json::Value& obj, const std::string& name, const Json::Value& value) const;

private:
    std::set<std::string> names_;
};

}  // namespace ORVA_ZEF
