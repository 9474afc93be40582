#include <json/writer.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>

#include "host/byte_scan.h"
#include "host/host.h"
#include "host/thread_owned.h"

// The host's definitions of the operations a module calls. Every object the
// host passes to a module is an orvahost::Request or orvahost::Response.

namespace {
// Where this thread's ParamNameRecorder collects names; null, as on every
// served request, when none lives.
thread_local std::set<std::string>* tRecordedNames = nullptr;
}  // namespace

Json::Value ORVA::APIRequest::GetParam(const std::string& name,
                                       const Json::Value& defaultValue) const {
    const auto& params = static_cast<const orvahost::Request*>(this)->params_;
    if (tRecordedNames != nullptr) {
        tRecordedNames->insert(name);
    }
    for (auto param = params.rbegin(); param != params.rend(); ++param) {
        if (param->first == name) {
            return param->second;
        }
    }
    return defaultValue;
}

void ORVA::APIResponse::SetSuccess(const Json::Value& data) {
    orvahost::Reply reply;
    reply.success = true;
    reply.data = data;
    static_cast<orvahost::Response*>(this)->replies_.push_back(std::move(reply));
}

void ORVA::APIResponse::SetError(int code, const Json::Value& data) {
    orvahost::Reply reply;
    reply.code = code;
    reply.data = data;
    static_cast<orvahost::Response*>(this)->replies_.push_back(std::move(reply));
}

namespace orvahost {

ParamNameRecorder::ParamNameRecorder(std::set<std::string>* names) : previous_(tRecordedNames) {
    tRecordedNames = names;
}

ParamNameRecorder::~ParamNameRecorder() {
    tRecordedNames = previous_;
}

Request::Request() = default;

Request::Request(const Json::Value& params) {
    if (!params.isObject()) {
        return;
    }
    params_.reserve(params.size());
    for (auto member = params.begin(); member != params.end(); ++member) {
        params_.emplace_back(member.name(), *member);
    }
}

void Request::Set(const std::string& name, Json::Value value) {
    // A field's value is made for its call: moved in, not copied again.
    params_.emplace_back(name, std::move(value));
}

Json::Value Request::Params() const {
    Json::Value params(Json::objectValue);
    for (const auto& param : params_) {
        params[param.first] = param.second;
    }
    return params;
}

namespace {

constexpr char kSuccessHead[] = "{\"success\":true,\"data\":";
constexpr char kSuccessTail[] = "}";
constexpr char kErrorHead[] = "{\"success\":false,\"error\":{\"code\":";
constexpr char kErrorTail[] = "}}";
constexpr char kErrorDataHead[] = ",\"data\":";
// Most envelopes fit, so that building one costs a single allocation.
constexpr std::size_t kEnvelopeReserve = 256;

// Hands what a stream is given straight to the text being built, so that
// a value is written without a string of its own in between.
class AppendBuffer : public std::streambuf {
public:
    void Target(std::string* out) { out_ = out; }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            out_->push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        out_->append(text, static_cast<std::size_t>(n));
        return n;
    }

private:
    std::string* out_ = nullptr;
};

// A thread's one writer and stream: making them costs more than writing
// a small value, so they are made once, not per value.
struct LineWriter {
    AppendBuffer buffer;
    std::ostream stream{&buffer};
    std::unique_ptr<Json::StreamWriter> writer;
};

// Values nested deeper than this go to the library's writer.
constexpr int kPlainDepth = 16;

constexpr unsigned char kFirstPrintable = 0x20;

// The bytes a JSON string cannot hold as they are: the quote, the backslash
// and the control characters. Any other byte, UTF-8 or not, goes out as it
// is, as the library's writer sends it with emitUTF8.
bool NeedsEscape(unsigned char c) {
    return c < kFirstPrintable || c == '"' || c == '\\';
}

std::uint64_t EscapeMarks(std::uint64_t word) {
    return BytesBelowSpace(word) | BytesEqual(word, '"') | BytesEqual(word, '\\');
}

// The longest escape: \u00XX for a control byte.
constexpr std::size_t kLongestEscape = 6;
constexpr char kHexDigits[] = "0123456789abcdef";

// Writes at `to` the escape the library's writer gives a byte that
// NeedsEscape() names; returns its length.
std::size_t WriteEscape(unsigned char c, char* to) {
    char letter = 0;
    switch (c) {
        case '"':
        case '\\':
            letter = static_cast<char>(c);
            break;
        case '\b':
            letter = 'b';
            break;
        case '\f':
            letter = 'f';
            break;
        case '\n':
            letter = 'n';
            break;
        case '\r':
            letter = 'r';
            break;
        case '\t':
            letter = 't';
            break;
        default: {
            const char escape[kLongestEscape] = {
                '\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xf]};
            std::memcpy(to, escape, sizeof escape);
            return sizeof escape;
        }
    }
    to[0] = '\\';
    to[1] = letter;
    return 2;
}

// Copies text[0, size) to `to` up to the first byte that needs an escape;
// returns how many. Eight at a time: a block is written whole, then only
// its bytes before that one are counted as written, so `to` needs room for
// the whole text.
std::size_t CopyUpToEscape(const char* text, std::size_t size, char* to) {
    std::size_t n = 0;
    while (size - n >= sizeof(std::uint64_t)) {
        const std::uint64_t word = LoadWord(text + n);
        StoreWord(word, to + n);
        if (const std::uint64_t marks = EscapeMarks(word); marks != 0) {
            return n + FirstMarked(marks);
        }
        n += sizeof(std::uint64_t);
    }
    for (; n < size && !NeedsEscape(static_cast<unsigned char>(text[n])); ++n) {
        to[n] = text[n];
    }
    return n;
}

// A string between quotes, as the library's writer writes it, in room made
// for the whole text, made more only when escapes outgrow it.
void AppendText(const char* text, std::size_t size, std::string* out) {
    std::size_t to = out->size();
    // The text and its two quotes, with no escape.
    out->resize(to + size + 2);
    char* room = &(*out)[0];
    room[to++] = '"';
    std::size_t at = 0;
    for (;;) {
        const std::size_t plain = CopyUpToEscape(text + at, size - at, room + to);
        at += plain;
        to += plain;
        if (at == size) {
            break;
        }
        // Room for the rest as it is, the closing quote and this escape.
        const std::size_t needed = to + (size - at) + 1 + kLongestEscape;
        if (needed > out->size()) {
            out->resize(needed + (size - at) / 4);
            room = &(*out)[0];
        }
        to += WriteEscape(static_cast<unsigned char>(text[at]), room + to);
        ++at;
    }
    room[to++] = '"';
    out->resize(to);
}

// Writes what most replies hold (objects, integers, booleans, null and
// strings) exactly as the library's writer does, in
// the same member order, without its per-value allocations. False, with
// part of the value written, for anything else.
bool AppendPlain(const Json::Value& value, int depth, std::string* out) {
    if (value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
        value.hasComment(Json::commentAfter)) {
        return false;
    }
    switch (value.type()) {
        case Json::nullValue:
            *out += "null";
            return true;
        case Json::booleanValue:
            *out += value.asBool() ? "true" : "false";
            return true;
        case Json::intValue:
        case Json::uintValue: {
            char digits[24];
            const auto written =
                value.type() == Json::intValue
                    ? std::to_chars(digits, digits + sizeof digits, value.asLargestInt())
                    : std::to_chars(digits, digits + sizeof digits, value.asLargestUInt());
            out->append(digits, written.ptr);
            return true;
        }
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            if (!value.getString(&begin, &end)) {
                return false;
            }
            AppendText(begin, static_cast<std::size_t>(end - begin), out);
            return true;
        }
        case Json::objectValue: {
            if (depth >= kPlainDepth) {
                return false;
            }
            *out += '{';
            bool first = true;
            for (auto member = value.begin(); member != value.end(); ++member) {
                if (!first) {
                    *out += ',';
                }
                first = false;
                const char* keyEnd = nullptr;
                const char* key = member.memberName(&keyEnd);
                if (key == nullptr) {
                    return false;
                }
                AppendText(key, static_cast<std::size_t>(keyEnd - key), out);
                *out += ':';
                if (!AppendPlain(*member, depth + 1, out)) {
                    return false;
                }
            }
            *out += '}';
            return true;
        }
        default:
            return false;  // arrays and reals: the library's layout and digits
    }
}

void AppendLine(const Json::Value& value, std::string* out) {
    const std::size_t before = out->size();
    if (AppendPlain(value, 0, out)) {
        return;
    }
    out->resize(before);
    LineWriter& line = ThreadOwned<LineWriter>::Get();
    if (!line.writer) {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["emitUTF8"] = true;
        line.writer.reset(builder.newStreamWriter());
        // An allocation that fails inside the stream reaches the caller
        // instead of leaving the text cut short.
        line.stream.exceptions(std::ios::badbit);
    }
    line.stream.clear();
    line.buffer.Target(out);
    try {
        line.writer->write(value, &line.stream);
    } catch (...) {
        // Its state midway through a value is not to be trusted again.
        line.buffer.Target(nullptr);
        line.writer.reset();
        throw;
    }
    line.buffer.Target(nullptr);
}

}  // namespace

std::string Envelope(const Reply& reply) {
    if (!reply.success && reply.data.isNull()) {
        return ErrorEnvelope(reply.code);
    }
    if (!reply.success) {
        // What the handler gave SetError is for its client: the code's
        // sentence says what went wrong, the data what to do about it.
        std::string envelope = ErrorEnvelope(reply.code);
        std::string data(kErrorDataHead);
        AppendLine(reply.data, &data);
        envelope.insert(envelope.size() - (sizeof kErrorTail - 1), data);
        return envelope;
    }
    std::string envelope;
    envelope.reserve(kEnvelopeReserve);
    envelope += kSuccessHead;
    AppendLine(reply.data, &envelope);
    envelope += kSuccessTail;
    return envelope;
}

std::string ErrorEnvelope(int code) {
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "%d", code);
    std::string envelope;
    envelope.reserve(sizeof kErrorHead + static_cast<std::size_t>(n) + sizeof kErrorTail);
    envelope.append(kErrorHead).append(digits, static_cast<std::size_t>(n)).append(kErrorTail);
    return envelope;
}

std::string ToLine(const Json::Value& value) {
    std::string line;
    AppendLine(value, &line);
    return line;
}

}  // namespace orvahost
