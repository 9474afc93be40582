#pragma once

// This module's own handlers, named by its table. Not installed: other
// modules reach them only through the host, by API, version and method.

#include "module/export.h"
#include "module/orva_api.h"

ZEF_API void GetServerV1(ORVA::APIRequest* request, ORVA::APIResponse* response);
ZEF_API void SetServerV1(ORVA::APIRequest* request, ORVA::APIResponse* response);
