#pragma once

/// \file
/// Typed readers of a request parameter.

#include <list>
#include <string>
#include <vector>

#include <json/value.h>

#include "module/export.h"

namespace ORVA_ZEF {

/// A reader's status: the value was read and the target written.
constexpr int kParamOk = 0;
/// A reader's status, and a web API error code: the value is null (the
/// parameter is missing). The target is untouched.
constexpr int kParamMissing = 114;
/// A reader's status, and a web API error code: the value has another JSON
/// type than the reader accepts. The target is untouched.
constexpr int kParamWrongType = 401;

/// Reads a JSON string. Numbers, booleans and other types give
/// kParamWrongType: no reader converts between JSON types.
/// \return kParamOk, kParamMissing for null, kParamWrongType otherwise;
///         `target` is written only on kParamOk.
///
/// \snippet reference_examples_test.cpp GetParam-string
///
/// A required parameter, in a handler:
/// \snippet reference_examples_test.cpp required-parameter
///
/// An optional one, which keeps its default when absent:
/// \snippet reference_examples_test.cpp optional-parameter
ZEF_API int GetParam(std::string& target, const Json::Value& value);
/// Reads a JSON array of strings, or one string as a list of one. Array
/// members that are not strings are skipped, so `["a",1,"b"]` gives a, b.
/// \return kParamOk (target replaced), kParamMissing for null,
///         kParamWrongType for any type but array and string (target untouched).
///
/// \snippet reference_examples_test.cpp GetParam-list
ZEF_API int GetParam(std::list<std::string>& target, const Json::Value& value);
/// Reads like the std::list reader, into a vector.
/// \return kParamOk (target replaced), kParamMissing for null,
///         kParamWrongType for any type but array and string (target untouched).
///
/// \snippet reference_examples_test.cpp GetParam-vector
ZEF_API int GetParam(std::vector<std::string>& target, const Json::Value& value);
/// Reads any JSON number (integer or real).
/// \return kParamOk, kParamMissing for null, kParamWrongType for a
///         non-number; `target` is written only on kParamOk.
///
/// \snippet reference_examples_test.cpp GetParam-double
ZEF_API int GetParam(double& target, const Json::Value& value);
/// Reads a JSON boolean; 0, 1, "true" and the like give kParamWrongType.
/// \return kParamOk, kParamMissing for null, kParamWrongType otherwise;
///         `target` is written only on kParamOk.
///
/// \snippet reference_examples_test.cpp GetParam-bool
ZEF_API int GetParam(bool& target, const Json::Value& value);
/// Reads a JSON number that is a whole number in the range of int (a real
/// such as 2.0 counts; 2.5 and 2^31 do not).
/// \return kParamOk, kParamMissing for null, kParamWrongType otherwise;
///         `target` is written only on kParamOk.
///
/// \snippet reference_examples_test.cpp GetParam-int
///
/// As a handler reads a required integer:
/// \snippet reference_examples_test.cpp required-parameter
ZEF_API int GetParam(int& target, const Json::Value& value);

}  // namespace ORVA_ZEF
