#include <json/writer.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "host/host.h"

// The host's definitions of the operations a module calls. Every object the
// host passes to a module is an orvahost::Request or orvahost::Response.

Json::Value ORVA::APIRequest::GetParam(const std::string& name,
                                       const Json::Value& defaultValue) const {
    const Json::Value& params = static_cast<const orvahost::Request*>(this)->params_;
    return params.get(name, defaultValue);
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

Request::Request() : params_(Json::objectValue) {}

Request::Request(const Json::Value& params) : params_(params) {
    if (!params_.isObject()) {
        params_ = Json::Value(Json::objectValue);
    }
}

void Request::Set(const std::string& name, const Json::Value& value) {
    params_[name] = value;
}

namespace {

constexpr char kSuccessHead[] = "{\"success\":true,\"data\":";
constexpr char kSuccessTail[] = "}";
constexpr char kErrorHead[] = "{\"success\":false,\"error\":{\"code\":";
constexpr char kErrorTail[] = "}}";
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

void AppendLine(const Json::Value& value, std::string* out) {
    thread_local LineWriter line;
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
    if (!reply.success) {
        return ErrorEnvelope(reply.code);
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
