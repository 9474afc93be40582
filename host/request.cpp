#include <json/writer.h>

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

std::string Envelope(const Reply& reply) {
    if (!reply.success) {
        return ErrorEnvelope(reply.code);
    }
    return "{\"success\":true,\"data\":" + ToLine(reply.data) + "}";
}

std::string ErrorEnvelope(int code) {
    return "{\"success\":false,\"error\":{\"code\":" + std::to_string(code) + "}}";
}

std::string ToLine(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

}  // namespace orvahost
