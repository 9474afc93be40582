/*
 * Turns status codes into web API error replies and sync service codes into references to user
 * interface strings. IsFail writes a reply directly, while GenErr builds its object from a row of
 * a constant table and leaves sending it to the caller.
 */
#include "util/error.h"

#include <iterator>

namespace ORVA_ZEF {

namespace {

struct ErrorString {
    int code;
    const char* section;
    const char* key;
};

// User interface strings for sync service error codes; a code not listed
// takes kFallback.
constexpr ErrorString kErrorStrings[] = {
    {2, "zef", "zef_warn_incompatible_protocol"},
    {42, "common", "commfail"},
    {43, "zef", "err_netbkp_not_enable"},
    {44, "error", "error_auth"},
    {50, "netbackup", "err_ip_denied"},
    {207, "zef", "err_reset_serviceconf"},
    {210, "zef", "err_zef_not_enable"},
    {211, "zef", "err_not_admgrp"},
    {214, "zef", "err_share_already_paired"},
    {215, "zef", "err_exceed_max_client_num"},
    {255, "netbackup", "netbkp_e_ssh_disconnected"},
};
// GenErr reads only the section and key of this row; its code is not compared with anything.
constexpr ErrorString kFallback = {0, "zef", "err_connection_testing_fail"};

// Returns a reference into constant static data, so it stays valid after the call. Codes should be
// unique, as the first match wins.
const ErrorString& FindErrorString(int code) {
    for (const ErrorString& row : kErrorStrings) {
        if (row.code == code) {
            return row;
        }
    }
    return kFallback;
}

}  // namespace

int IsFail(ORVA::APIResponse& response, int status) {
    if (status == 0) {
        return 0;
    }
    response.SetError(status, Json::Value(Json::nullValue));
    return 1;
}

Json::Value GenErr(int code, int line) {
    const ErrorString& row = FindErrorString(code);
    Json::Value reference(Json::objectValue);
    reference["line"] = line;
    reference["sec"] = row.section;
    reference["key"] = row.key;
    return reference;
}

}  // namespace ORVA_ZEF
