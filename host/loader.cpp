#include <dlfcn.h>
#include <link.h>

#include <exception>
#include <utility>

#include "host/host.h"

namespace orvahost {

namespace {

using GetTableFn = const APIEntry* (*)(void);

bool IsEndRecord(const APIEntry& entry) {
    return entry.api == nullptr && entry.version == 0 && entry.method == nullptr &&
           entry.handler == nullptr;
}

std::string Describe(const APIEntry& entry) {
    return std::string(entry.api != nullptr ? entry.api : "(no api)") + " v" +
           std::to_string(entry.version) + " " +
           (entry.method != nullptr ? entry.method : "(no method)");
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A module linked with the utility library whose own references to gTable
// or GetAPITable are bound to the first definition in the process, not to
// its own, hands out the utility library's table: binding it would serve
// that table twice or under the wrong module. Empty when the table lies in
// the module's own file (or in no file at all: a table built at run time).
std::string ForeignTableProblem(void* handle, const APIEntry* table, const std::string& path) {
    link_map* own = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) {
        return "";
    }
    Dl_info info{};
    link_map* holder = nullptr;
    if (dladdr1(table, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 ||
        holder == nullptr || holder == own) {
        return "";
    }
    const std::string other = BaseName(
        info.dli_fname != nullptr && *info.dli_fname != '\0' ? info.dli_fname : "the program");
    return "module " + path + ": " + BaseName(path) + " handed out the table of " + other +
           ", not its own: build it with zef_add_module, or with hidden visibility, a "
           "version script exporting only gTable and GetAPITable, and -Bsymbolic";
}

Outcome HostError(int code, std::string problem) {
    Outcome outcome;
    outcome.reply.code = code;
    outcome.problem = std::move(problem);
    return outcome;
}

}  // namespace

Module::Module(void* handle, const APIEntry* table, std::string path)
    : handle_(handle), table_(table), path_(std::move(path)) {}

Module::~Module() {
    dlclose(handle_);
}

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = "cannot load module " + path + ": " + (why != nullptr ? why : "unknown error");
        return nullptr;
    }
    auto getTable = reinterpret_cast<GetTableFn>(dlsym(handle, "GetAPITable"));
    if (getTable == nullptr) {
        *error = "module " + path + " exports no GetAPITable";
        dlclose(handle);
        return nullptr;
    }
    const APIEntry* table = getTable();
    if (table == nullptr) {
        *error = "module " + path + " returned no API table";
        dlclose(handle);
        return nullptr;
    }
    const std::string foreign = ForeignTableProblem(handle, table, path);
    if (!foreign.empty()) {
        *error = foreign;
        dlclose(handle);
        return nullptr;
    }
    return std::unique_ptr<Module>(new Module(handle, table, path));
}

bool Registry::Bind(const Module& module, std::string* error) {
    return Bind(module.Table(), module.Path(), error);
}

bool Registry::Bind(const APIEntry* table, const std::string& origin, std::string* error) {
    if (table == nullptr) {
        *error = origin + ": no API table";
        return false;
    }
    // Check the whole table before binding any of it, so a refused module
    // leaves nothing behind.
    std::map<Key, APIHandler> staged;
    std::vector<BoundMethod> listed;
    for (std::size_t i = 0;; ++i) {
        if (i == kMaxRecords) {
            *error = origin + ": API table has no end record within " +
                     std::to_string(kMaxRecords) + " records";
            return false;
        }
        const APIEntry& entry = table[i];
        if (IsEndRecord(entry)) {
            break;
        }
        if (entry.api == nullptr || entry.method == nullptr || entry.handler == nullptr) {
            *error = origin + ": record " + std::to_string(i) + " (" + Describe(entry) +
                     ") lacks its API name, method or handler";
            return false;
        }
        Key key(entry.api, entry.version, entry.method);
        if (bindings_.count(key) != 0 || !staged.emplace(key, entry.handler).second) {
            *error = origin + ": " + Describe(entry) + " is already bound";
            return false;
        }
        listed.push_back(BoundMethod{entry.api, entry.version, entry.method, origin});
    }
    bindings_.insert(staged.begin(), staged.end());
    methods_.insert(methods_.end(), listed.begin(), listed.end());
    return true;
}

Outcome Registry::Dispatch(const std::string& api, int version, const std::string& method,
                           Request& request) const {
    auto found = bindings_.find(Key(api, version, method));
    if (found == bindings_.end()) {
        bool apiKnown = false;
        bool versionKnown = false;
        for (const auto& binding : bindings_) {
            if (std::get<0>(binding.first) == api) {
                apiKnown = true;
                versionKnown = versionKnown || std::get<1>(binding.first) == version;
            }
        }
        if (!apiKnown) {
            return HostError(kErrorNoSuchApi, "unknown API " + api);
        }
        if (!versionKnown) {
            return HostError(kErrorVersionNotSupported,
                             api + " has no version " + std::to_string(version));
        }
        return HostError(kErrorNoSuchMethod,
                         api + " v" + std::to_string(version) + " has no method " + method);
    }

    // Named only when something went wrong: this is every request's path.
    const auto name = [&] { return api + " v" + std::to_string(version) + " " + method; };
    Response response;
    try {
        found->second(&request, &response);
    } catch (const std::exception& e) {
        return HostError(kErrorUnknown, name() + " threw: " + e.what());
    } catch (...) {
        return HostError(kErrorUnknown, name() + " threw a non-standard exception");
    }
    if (response.Replies().size() != 1) {
        return HostError(kErrorUnknown, name() + " made " +
                                            std::to_string(response.Replies().size()) +
                                            " replies instead of one");
    }
    Outcome outcome;
    outcome.reply = std::move(response.TakeReplies().front());
    return outcome;
}

}  // namespace orvahost
