/*
 * Lets a handler go on only when both request and response are present; with just the request
 * missing, the refusal goes out through the shared error reply.
 */
#include "server/frame.h"

#include "util/error.h"

namespace zef_frame {

bool RefuseMissingArguments(const ORVA::APIRequest* request, ORVA::APIResponse* response) {
    if (request != nullptr && response != nullptr) {
        return false;
    }
    if (response != nullptr) {
        ReplyError(*response, ORVA_ZEF::kErrorBadArguments);
    }
    return true;
}

void ReplyError(ORVA::APIResponse& response, int code) {
    response.SetError(code, Json::Value(Json::nullValue));
}

}  // namespace zef_frame
