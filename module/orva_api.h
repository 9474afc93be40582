#pragma once

/// \file
/// The web API host's request and response objects, as a module sees them.

#include <string>

#include <json/value.h>

#include "module/export.h"

/// The web API host's interface. The host defines these operations and owns
/// the objects; a module only uses them during the handler call it got them
/// in, and never keeps a pointer to them past its return. Each call has a
/// request and a response of its own, so calls running at once on other
/// threads never share one.
namespace ORVA {

/// The parameters of one request, by name.
class ZEF_EXTERN APIRequest {
public:
    /// The parameter `name` as the client sent it (any JSON type), or
    /// `defaultValue` when the request has no such parameter. Pass a null
    /// Json::Value as the default to tell "missing" apart: the
    /// ORVA_ZEF::GetParam readers answer ORVA_ZEF::kParamMissing for null.
    Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const;
};

/// Where a handler puts its reply. A handler replies exactly once: the host
/// answers a handler that replies zero or several times with its own error
/// (100), as it does one that throws.
class ZEF_EXTERN APIResponse {
public:
    /// Replies {"success":true,"data":data}; `data` is copied.
    void SetSuccess(const Json::Value& data);
    /// Replies {"success":false,"error":{"code":code}}; `data` is copied.
    /// Data other than null, such as an error reference from
    /// ORVA_ZEF::GenErr, goes to the client beside the code
    /// ("error":{"code":code,"data":data}), as it is: keep secrets out.
    void SetError(int code, const Json::Value& data);
};

}  // namespace ORVA
