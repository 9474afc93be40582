#pragma once

#include <string>

#include <json/value.h>

#include "module/export.h"

// The web API host's request and response objects. The module only uses
// these three operations; the host defines them and owns the objects.
namespace ORVA {

class ZEF_EXTERN APIRequest {
public:
    Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const;
};

class ZEF_EXTERN APIResponse {
public:
    void SetSuccess(const Json::Value& data);
    void SetError(int code, const Json::Value& data);
};

}  // namespace ORVA
