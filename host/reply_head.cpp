#include "host/reply_head.h"

#include <cstdio>

#include <boost/beast/http/status.hpp>

namespace orvahost {

namespace {

void AppendHeader(const char* name, const char* value, std::string* out) {
    out->append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

void AppendEnvelopeHead(int status, bool keepAlive, std::size_t bodyLength, std::string* out) {
    namespace http = boost::beast::http;
    char number[24];
    int n = std::snprintf(number, sizeof number, "%03d", status);
    out->append("HTTP/1.1 ").append(number, static_cast<std::size_t>(n)).append(" ");
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    out->append(reason.data(), reason.size()).append("\r\n");
    AppendHeader("Content-Type", kEnvelopeType, out);
    AppendHeader("Cache-Control", kNoStore, out);
    if (!keepAlive) {
        AppendHeader("Connection", "close", out);
    }
    n = std::snprintf(number, sizeof number, "%zu", bodyLength);
    out->append("Content-Length: ").append(number, static_cast<std::size_t>(n)).append("\r\n\r\n");
}

}  // namespace orvahost
