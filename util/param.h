#pragma once

#include <list>
#include <string>
#include <vector>

#include <json/value.h>

#include "module/export.h"

namespace ORVA_ZEF {

// Status codes of the readers; the target is written only on kParamOk.
constexpr int kParamOk = 0;
constexpr int kParamMissing = 114;
constexpr int kParamWrongType = 401;

// Typed readers of a request parameter. None converts between JSON types.
ZEF_API int GetParam(std::string& target, const Json::Value& value);
ZEF_API int GetParam(std::list<std::string>& target, const Json::Value& value);
ZEF_API int GetParam(std::vector<std::string>& target, const Json::Value& value);
ZEF_API int GetParam(double& target, const Json::Value& value);
ZEF_API int GetParam(bool& target, const Json::Value& value);
ZEF_API int GetParam(int& target, const Json::Value& value);

}  // namespace ORVA_ZEF
