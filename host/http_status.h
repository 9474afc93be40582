// The HTTP statuses and the envelope's type the host's pure parts answer
// with, named once for the page's router, the request front and the reply
// head, which build replies without an HTTP library.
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

constexpr char kEnvelopeType[] = "application/json; charset=utf-8";

}  // namespace orvahost
