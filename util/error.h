#pragma once

#include <json/value.h>

#include "module/export.h"
#include "module/orva_api.h"

namespace ORVA_ZEF {

// Web API code of a handler called without its request or response.
constexpr int kErrorBadArguments = 101;

// Turns a nonzero status into the request's error reply (null data).
// Returns 1 when it replied, 0 when the status was 0 and nothing was done.
ZEF_API int IsFail(ORVA::APIResponse& response, int status);

// The error reference object {"line", "sec", "key"} that names the user
// interface string for a sync service error code.
ZEF_API Json::Value GenErr(int code, int line);

}  // namespace ORVA_ZEF
