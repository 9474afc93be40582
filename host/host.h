#pragma once

/// \file
/// The module test kit's web API host: the request and response objects that
/// handlers see, the loader that binds module tables, and the reply
/// envelopes.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <json/value.h>

#include "module/api_entry.h"
#include "module/orva_api.h"

/// Our web API host, as zefhost and module tests use it. Not thread-safe
/// while tables are bound; Registry::Dispatch may run on several threads
/// once binding is done, and zefhost --serve does so: a module's handlers
/// run on several threads at once, and a module test that wants to find
/// shared state without a lock calls Dispatch from several threads too.
namespace orvahost {

/// Host error: the handler replied zero or several times, or threw. A
/// handler that crashes is not caught: the process ends with its signal.
constexpr int kErrorUnknown = 100;
/// Host error: no bound module serves the API.
constexpr int kErrorNoSuchApi = 102;
/// Host error: the API and version have no such method.
constexpr int kErrorNoSuchMethod = 103;
/// Host error: the API has no such version, or the version is no number.
constexpr int kErrorVersionNotSupported = 104;
/// Host error: a request field could not be read.
constexpr int kErrorBadParameter = 120;
/// Host error, served over HTTP: no valid token, or a Host or Origin not
/// this server's.
constexpr int kErrorNotPermitted = 105;

/// A request holding its parameters as JSON values. Every APIRequest that the
/// host hands to a module is one of these.
class Request : public ORVA::APIRequest {
public:
    /// A request without parameters.
    Request();
    /// A request with the members of `params` as its parameters; a value
    /// that is not an object gives none.
    explicit Request(const Json::Value& params);
    /// Sets parameter `name` to `value`, replacing any earlier one.
    void Set(const std::string& name, Json::Value value);
    /// The parameters as a JSON object.
    Json::Value Params() const;

private:
    friend class ORVA::APIRequest;
    // In the order set, a later one of a name the one that counts. A call
    // has a few parameters and a handler reads a few of them: a look along
    // them costs less than building and freeing an object's tree.
    std::vector<std::pair<std::string, Json::Value>> params_;
};

/// While one lives, the name of every parameter that a handler on this
/// thread asks its request for (GetParam) is added to `names`: how the check
/// learns which parameters a method reads. One at a time per thread; the
/// innermost wins.
class ParamNameRecorder {
public:
    /// Starts recording into `names` on this thread.
    explicit ParamNameRecorder(std::set<std::string>* names);
    /// Gives recording back to the recorder this one replaced, if any.
    ~ParamNameRecorder();
    ParamNameRecorder(const ParamNameRecorder&) = delete;
    ParamNameRecorder& operator=(const ParamNameRecorder&) = delete;

private:
    std::set<std::string>* previous_;
};

/// One reply a handler made.
struct Reply {
    bool success = false;  ///< SetSuccess (true) or SetError (false)
    int code = 0;          ///< the error code; 0 for a success
    Json::Value data;      ///< the data given with the reply
};

/// A response that records every reply a handler makes on it.
class Response : public ORVA::APIResponse {
public:
    /// The replies in the order they were made; a correct handler makes one.
    const std::vector<Reply>& Replies() const { return replies_; }
    /// The replies, moved out: the response is left with none.
    std::vector<Reply> TakeReplies() { return std::move(replies_); }

private:
    friend class ORVA::APIResponse;
    std::vector<Reply> replies_;
};

/// {"success":true,"data":...} or {"success":false,"error":{"code":N}}, as
/// one line, "success" first (JSON objects of the library sort their
/// members). An error whose handler gave SetError data other than null
/// carries it too: {"success":false,"error":{"code":N,"data":...}}.
std::string Envelope(const Reply& reply);
/// {"success":false,"error":{"code":code}}.
std::string ErrorEnvelope(int code);
/// Compact one-line JSON, UTF-8 unescaped.
std::string ToLine(const Json::Value& value);

/// A loaded module; unloads on destruction. Its table and handlers are
/// valid only while it lives: destroy every Registry that bound it first.
class Module {
public:
    /// Opens the library (RTLD_NOW | RTLD_LOCAL, as the appliance does) and
    /// fetches its table. Null with a message when the library cannot be
    /// loaded, has no table, or hands out a table that lies in another file
    /// (a module whose references bound to the utility library's gTable).
    /// \param path file to open, as dlopen takes it
    /// \param error set to why, when the result is null
    static std::unique_ptr<Module> Load(const std::string& path, std::string* error);
    /// Opens the library and fetches its table as Load does, but keeps a
    /// module whose table is null or lies in another file, for a caller
    /// that reports what is wrong instead of refusing it (zefhost --check).
    /// Null with a message when the library cannot be loaded or exports no
    /// GetAPITable.
    static std::unique_ptr<Module> Open(const std::string& path, std::string* error);
    /// Closes the library (dlclose).
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    /// The table GetAPITable returned, owned by the module.
    const APIEntry* Table() const { return table_; }
    /// The path the module was loaded from.
    const std::string& Path() const { return path_; }
    /// Why the table is not the module's own (it lies in another file), or
    /// empty; Load refuses such a module.
    const std::string& ForeignTable() const { return foreign_; }
    /// Whether the module calls the appliance: one of the functions its file
    /// imports is bound to a library of the (simulated) appliance's, as its
    /// platform, engine and service calls are.
    bool UsesAppliance() const;

private:
    Module(void* handle, const APIEntry* table, std::string path, std::string foreign);
    void* handle_;
    const APIEntry* table_;
    std::string path_;
    std::string foreign_;
};

/// The outcome of dispatching one request.
struct Outcome {
    Reply reply;          ///< what goes back to the client
    std::string problem;  ///< empty, or why the host made the reply itself
};

/// One bound method, as the host lists it.
struct BoundMethod {
    std::string api;     ///< API name
    int version = 0;     ///< API version
    std::string method;  ///< method name
    std::string origin;  ///< the module's file (or the origin given to Bind)
};

/// Binds (api, version, method) to handlers and dispatches requests.
class Registry {
public:
    /// Walks a table up to its all-zero record. Refuses the whole table, with
    /// a message and nothing bound, when a record lacks a name or handler
    /// (the message names which), binds a triple already bound (naming the
    /// origin that bound it), or no end record comes within the data object
    /// that holds the table (a module's gTable, as its symbol sizes it) or,
    /// for a table in no such object, within kMaxRecords.
    /// \return true when every record was bound; false with `error` set.
    bool Bind(const APIEntry* table, const std::string& origin, std::string* error);
    /// Binds the module's table with its path as the origin.
    /// \return true when every record was bound; false with `error` set.
    bool Bind(const Module& module, std::string* error);

    /// Calls the bound handler and checks the reply contract: exactly one
    /// reply. An unknown API (kErrorNoSuchApi), version
    /// (kErrorVersionNotSupported) or method (kErrorNoSuchMethod), a handler
    /// that replies zero or several times, or one that throws anything
    /// (kErrorUnknown; its what() in the problem), gives a host error reply
    /// with the problem described. Allocation failures of the host itself
    /// propagate. Safe to call from several threads at once; the handler
    /// then runs on each of them.
    ///
    /// \snippet reference_examples_test.cpp kit-dispatch
    Outcome Dispatch(const std::string& api, int version, const std::string& method,
                     Request& request) const;

    /// Number of bound methods.
    std::size_t size() const { return bindings_.size(); }
    /// Every bound method, in the order the tables were bound and listed.
    const std::vector<BoundMethod>& Methods() const { return methods_; }

    /// Most records a table may hold before its end record.
    static constexpr std::size_t kMaxRecords = 4096;

private:
    using Key = std::tuple<std::string, int, std::string>;
    // The origin that bound the entry's triple.
    std::string BinderOf(const APIEntry& entry) const;
    std::map<Key, APIHandler> bindings_;
    std::vector<BoundMethod> methods_;
};

}  // namespace orvahost
