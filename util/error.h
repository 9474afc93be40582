#pragma once

/// \file
/// Error replies of the ORVA_ZEF utility library.

#include <json/value.h>

#include "module/export.h"
#include "module/orva_api.h"

/// The ORVA_ZEF utility library that libZEFServer exports for the
/// appliance's web API modules. It keeps no state: every function is safe to
/// call from several threads at once on different objects, as handlers
/// running at once do with their own. Allocation failures (std::bad_alloc,
/// Json::RuntimeError) pass through to the caller, and from a handler to the
/// host, which answers error 100.
namespace ORVA_ZEF {

/// Web API code of a handler called without its request or response.
constexpr int kErrorBadArguments = 101;

/// Turns a nonzero status into the request's error reply.
/// \param response the call's response; written only when `status` is not 0
/// \param status 0 for success, else the web API error code to reply with
/// \return 1 when it replied (SetError(status, null)), 0 when the status was
///         0 and nothing was done.
///
/// \snippet reference_examples_test.cpp IsFail
///
/// With a reader, in a handler:
/// \snippet reference_examples_test.cpp required-parameter
ZEF_API int IsFail(ORVA::APIResponse& response, int status);

/// The error reference object {"line": line, "sec": section, "key": key}
/// that names the user interface string for a sync service error code.
/// Codes without a string of their own get the section "zef" and the key
/// "err_connection_testing_fail". Never fails but for allocation.
///
/// \snippet reference_examples_test.cpp GenErr
ZEF_API Json::Value GenErr(int code, int line);

}  // namespace ORVA_ZEF
