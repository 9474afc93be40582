#pragma once

// Our web API host: the request and response objects that handlers see, the
// loader that binds module tables, and the reply envelopes.

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <json/value.h>

#include "module/api_entry.h"
#include "module/orva_api.h"

namespace orvahost {

// Codes of the host's own error envelopes (modules use their own).
constexpr int kErrorUnknown = 100;
constexpr int kErrorNoSuchApi = 102;
constexpr int kErrorNoSuchMethod = 103;
constexpr int kErrorVersionNotSupported = 104;
constexpr int kErrorBadParameter = 120;
// Served over HTTP: no valid token, or a Host or Origin not this server's.
constexpr int kErrorNotPermitted = 105;

// A request holding its parameters as JSON values. Every APIRequest that the
// host hands to a module is one of these.
class Request : public ORVA::APIRequest {
public:
    Request();
    explicit Request(const Json::Value& params);
    void Set(const std::string& name, const Json::Value& value);
    const Json::Value& Params() const { return params_; }

private:
    friend class ORVA::APIRequest;
    Json::Value params_;
};

struct Reply {
    bool success = false;
    int code = 0;
    Json::Value data;
};

// A response that records every reply a handler makes on it.
class Response : public ORVA::APIResponse {
public:
    const std::vector<Reply>& Replies() const { return replies_; }

private:
    friend class ORVA::APIResponse;
    std::vector<Reply> replies_;
};

// {"success":true,"data":...} or {"success":false,"error":{"code":N}}, as
// one line, "success" first (JSON objects of the library sort their members).
std::string Envelope(const Reply& reply);
std::string ErrorEnvelope(int code);
// Compact one-line JSON.
std::string ToLine(const Json::Value& value);

// A loaded module; unloads on destruction.
class Module {
public:
    // Opens the library (RTLD_NOW | RTLD_LOCAL, as the appliance does) and
    // fetches its table. Null with a message when the library cannot be
    // loaded, has no table, or hands out a table that lies in another file
    // (a module whose references bound to the utility library's gTable).
    static std::unique_ptr<Module> Load(const std::string& path, std::string* error);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const APIEntry* Table() const { return table_; }
    const std::string& Path() const { return path_; }

private:
    Module(void* handle, const APIEntry* table, std::string path);
    void* handle_;
    const APIEntry* table_;
    std::string path_;
};

// The outcome of dispatching one request.
struct Outcome {
    Reply reply;          // what goes back to the client
    std::string problem;  // empty, or why the host made the reply itself
};

// One bound method, as the host lists it; `origin` names its module's file.
struct BoundMethod {
    std::string api;
    int version = 0;
    std::string method;
    std::string origin;
};

// Binds (api, version, method) to handlers and dispatches requests.
class Registry {
public:
    // Walks a table up to its all-zero record. Refuses the whole table, with
    // a message and nothing bound, when a record lacks a name or handler,
    // binds a triple already bound, or no end record comes within kMaxRecords.
    bool Bind(const APIEntry* table, const std::string& origin, std::string* error);
    bool Bind(const Module& module, std::string* error);

    // Calls the bound handler and checks the reply contract: exactly one
    // reply. An unknown API, version or method, a handler that replies zero
    // or several times, or one that throws, gives a host error reply with the
    // problem described.
    Outcome Dispatch(const std::string& api, int version, const std::string& method,
                     Request& request) const;

    std::size_t size() const { return bindings_.size(); }
    // Every bound method, in the order the tables were bound and listed.
    const std::vector<BoundMethod>& Methods() const { return methods_; }

    static constexpr std::size_t kMaxRecords = 4096;

private:
    using Key = std::tuple<std::string, int, std::string>;
    std::map<Key, APIHandler> bindings_;
    std::vector<BoundMethod> methods_;
};

}  // namespace orvahost
