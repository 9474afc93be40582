#pragma once

#include "module/orva_api.h"

namespace zef_frame {

// The check every handler makes before its own work. Returns true when the
// handler must stop: it has then replied 101, unless there is no response to
// reply on.
bool RefuseMissingArguments(const ORVA::APIRequest* request, ORVA::APIResponse* response);

// Error replies always carry a freshly made null value as data.
void ReplyError(ORVA::APIResponse& response, int code);

}  // namespace zef_frame
