#include "util/param.h"

namespace ORVA_ZEF {

namespace {

// The list and vector readers share one rule: an array gives its string
// members in order, a single string gives itself.
template <typename Strings>
int ReadStrings(Strings& target, const Json::Value& value) {
    if (value.isNull()) {
        return kParamMissing;
    }
    if (!value.isArray() && !value.isString()) {
        return kParamWrongType;
    }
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

}  // namespace

int GetParam(std::string& target, const Json::Value& value) {
    if (value.isNull()) {
        return kParamMissing;
    }
    if (!value.isString()) {
        return kParamWrongType;
    }
    target = value.asString();
    return kParamOk;
}

int GetParam(std::list<std::string>& target, const Json::Value& value) {
    return ReadStrings(target, value);
}

int GetParam(std::vector<std::string>& target, const Json::Value& value) {
    return ReadStrings(target, value);
}

int GetParam(double& target, const Json::Value& value) {
    if (value.isNull()) {
        return kParamMissing;
    }
    if (!value.isDouble()) {
        return kParamWrongType;
    }
    target = value.asDouble();
    return kParamOk;
}

int GetParam(bool& target, const Json::Value& value) {
    if (value.isNull()) {
        return kParamMissing;
    }
    if (!value.isBool()) {
        return kParamWrongType;
    }
    target = value.asBool();
    return kParamOk;
}

int GetParam(int& target, const Json::Value& value) {
    if (value.isNull()) {
        return kParamMissing;
    }
    if (!value.isInt()) {
        return kParamWrongType;
    }
    target = value.asInt();
    return kParamOk;
}

}  // namespace ORVA_ZEF
