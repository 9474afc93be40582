/*
 * Turns one JSON value into a typed C++ value and reports the outcome as a status code. The
 * GetParam overloads only choose a target type and pass it to one of two templates, ReadStrings or
 * ReadScalar. Both test for null, then for type, and write the target last.
 */
#include "util/param.h"

namespace ORVA_ZEF {

namespace {

// The list and vector readers share one rule: an array gives its string
// members in order, a single string gives itself.
template <typename Strings>
int ReadStrings(Strings& target, const Json::Value& value) {
    // Null must be tested first, or a missing parameter would be reported as kParamWrongType.
    if (value.isNull()) {
        return kParamMissing;
    }
    if (!value.isArray() && !value.isString()) {
        return kParamWrongType;
    }
    // Cleared only after both checks, so a failure keeps the caller's defaults; an empty array
    // yields an empty list and kParamOk.
    target.clear();
    if (!value.isArray()) {
        target.push_back(value.asString());
        return kParamOk;
    }
    for (Json::Value::const_iterator it = value.begin(); it != value.end(); ++it) {
        if (it->type() == Json::stringValue) {
            target.push_back(it->asString());
        }
    }
    return kParamOk;
}

// The string and scalar readers: one accepting test, one conversion.
template <typename T, typename Converted>
int ReadScalar(T& target, const Json::Value& value, bool (Json::Value::*accepts)() const,
               Converted (Json::Value::*convert)() const) {
    if (value.isNull()) {
        return kParamMissing;
    }
    // Guards the conversion: asString alone would turn 5 into "5".
    if (!(value.*accepts)()) {
        return kParamWrongType;
    }
    target = (value.*convert)();
    return kParamOk;
}

}  // namespace

int GetParam(std::string& target, const Json::Value& value) {
    return ReadScalar(target, value, &Json::Value::isString, &Json::Value::asString);
}

int GetParam(std::list<std::string>& target, const Json::Value& value) {
    return ReadStrings(target, value);
}

int GetParam(std::vector<std::string>& target, const Json::Value& value) {
    return ReadStrings(target, value);
}

int GetParam(double& target, const Json::Value& value) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 is read as 9007199254740992.
    return ReadScalar(target, value, &Json::Value::isDouble, &Json::Value::asDouble);
}

int GetParam(bool& target, const Json::Value& value) {
    return ReadScalar(target, value, &Json::Value::isBool, &Json::Value::asBool);
}

int GetParam(int& target, const Json::Value& value) {
    return ReadScalar(target, value, &Json::Value::isInt, &Json::Value::asInt);
}

}  // namespace ORVA_ZEF
