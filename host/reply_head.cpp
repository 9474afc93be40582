#include "host/reply_head.h"

#include <algorithm>
#include <charconv>

#include <boost/beast/http/status.hpp>

namespace orvahost {

namespace {

constexpr std::size_t kStatusDigits = 3;
// The longest head: the longest reason, the closing field, a length of 20
// digits. Reserved at once, so that the head is built in one allocation.
constexpr std::size_t kLongestHead = 192;

void AppendHeader(const char* name, const char* value, std::string* out) {
    out->append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

void AppendEnvelopeHead(int status, bool keepAlive, std::size_t bodyLength, std::string* out) {
    namespace http = boost::beast::http;
    char number[24];
    // A status has three digits, leading zeros included.
    std::to_chars_result end = std::to_chars(number, number + sizeof number, status);
    out->reserve(out->size() + kLongestHead);
    out->append("HTTP/1.1 ");
    out->append(kStatusDigits - std::min<std::size_t>(kStatusDigits, end.ptr - number), '0');
    out->append(number, end.ptr).append(" ");
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    out->append(reason.data(), reason.size()).append("\r\n");
    AppendHeader("Content-Type", kEnvelopeType, out);
    AppendHeader("Cache-Control", kNoStore, out);
    if (!keepAlive) {
        AppendHeader("Connection", "close", out);
    }
    end = std::to_chars(number, number + sizeof number, bodyLength);
    out->append("Content-Length: ").append(number, end.ptr).append("\r\n\r\n");
}

}  // namespace orvahost
