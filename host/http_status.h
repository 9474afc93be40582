// The HTTP statuses the host's pure parts answer with, named once for the
// page's router and the request front, which build replies without an HTTP
// library.
#pragma once

namespace orvahost {

constexpr int kStatusOk = 200;
constexpr int kStatusSeeOther = 303;
constexpr int kStatusBadRequest = 400;
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusForbidden = 403;
constexpr int kStatusNotFound = 404;
constexpr int kStatusMethodNotAllowed = 405;
constexpr int kStatusServerError = 500;

}  // namespace orvahost
