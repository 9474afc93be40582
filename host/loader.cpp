#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "host/elf_array.h"
#include "host/host.h"
#include "host/table.h"
#include "module/orva_platform.h"
#include "module/zef_engine.h"

namespace orvahost {

namespace {

using GetTableFn = const APIEntry* (*)(void);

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

// The loader's messages name C++ symbols as the linker does (_ZN4ORVA...);
// a developer reads them as the source writes them.
std::string DemangleSymbols(const std::string& text) {
    static constexpr char kSymbolChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.$";
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find("_Z", at);
        if (start == std::string::npos) {
            break;
        }
        std::size_t end = text.find_first_not_of(kSymbolChars, start);
        end = end == std::string::npos ? text.size() : end;
        out.append(text, at, start - at);
        const std::string word = text.substr(start, end - start);
        const bool wordStart =
            start == 0 || std::string(kSymbolChars).find(text[start - 1]) == std::string::npos;
        int status = -1;
        std::unique_ptr<char, void (*)(void*)> plain(
            wordStart ? abi::__cxa_demangle(word.c_str(), nullptr, nullptr, &status) : nullptr,
            std::free);
        out += status == 0 && plain ? std::string(plain.get()) : word;
        at = end;
    }
    out.append(text, at, std::string::npos);
    return out;
}

Outcome HostError(int code, std::string problem) {
    Outcome outcome;
    outcome.reply.code = code;
    outcome.problem = std::move(problem);
    return outcome;
}

// A file mapped to read, unmapped on the way out.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_size > 0) {
            void* at =
                mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (at != MAP_FAILED) {
                data_ = static_cast<const char*>(at);
                size_ = static_cast<std::size_t>(st.st_size);
            }
        }
        close(fd);
    }
    ~MappedFile() {
        if (data_ != nullptr) {
            munmap(const_cast<char*>(data_), size_);
        }
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const char* Data() const { return data_; }
    std::size_t Size() const { return size_; }

private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

// The file that holds the code at `address`, as the dynamic linker knows it.
const void* ObjectOf(const void* address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

}  // namespace

bool Module::UsesAppliance() const {
    // One function of each of the appliance's libraries this host runs on
    // stands for its library.
    const void* const appliance[] = {
        ObjectOf(reinterpret_cast<const void*>(&OLIBCFileLock)),
        ObjectOf(reinterpret_cast<const void*>(&VolumePathParseEx)),
        ObjectOf(reinterpret_cast<const void*>(&zef_svr_get_status)),
    };
    // A file that cannot be read, or does not hold together, imports
    // nothing this can tell.
    const MappedFile file(path_);
    const ImportReading imports = ReadImportedSymbols(std::string_view(file.Data(), file.Size()));
    for (const std::string& name : imports.names) {
        const void* bound = dlsym(RTLD_DEFAULT, name.c_str());
        if (bound == nullptr) {
            continue;
        }
        const void* object = ObjectOf(bound);
        for (const void* library : appliance) {
            if (object != nullptr && object == library) {
                return true;
            }
        }
    }
    return false;
}

Module::Module(void* handle, const APIEntry* table, std::string path, std::string foreign)
    : handle_(handle), table_(table), path_(std::move(path)), foreign_(std::move(foreign)) {}

Module::~Module() {
    dlclose(handle_);
}

std::unique_ptr<Module> Module::Open(const std::string& path, std::string* error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = "cannot load module " + path + ": " +
                 (why != nullptr ? DemangleSymbols(why) : std::string("unknown error"));
        return nullptr;
    }
    auto getTable = reinterpret_cast<GetTableFn>(dlsym(handle, "GetAPITable"));
    if (getTable == nullptr) {
        *error = "module " + path + " exports no GetAPITable";
        dlclose(handle);
        return nullptr;
    }
    const APIEntry* table = getTable();
    std::string foreign = table != nullptr ? ForeignTableProblem(handle, table, path) : "";
    return std::unique_ptr<Module>(new Module(handle, table, path, std::move(foreign)));
}

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
    std::unique_ptr<Module> module = Open(path, error);
    if (!module) {
        return nullptr;
    }
    if (module->Table() == nullptr) {
        *error = "module " + path + " returned no API table";
        return nullptr;
    }
    if (!module->ForeignTable().empty()) {
        *error = module->ForeignTable();
        return nullptr;
    }
    return module;
}

bool Registry::Bind(const Module& module, std::string* error) {
    return Bind(module.Table(), module.Path(), error);
}

bool Registry::Bind(const APIEntry* table, const std::string& origin, std::string* error) {
    if (table == nullptr) {
        *error = origin + ": no API table";
        return false;
    }
    // The whole table is checked before any of it is bound, so a refused
    // module leaves nothing behind; it is read no further than the object
    // that holds it, so a table without its end record is refused, not
    // followed into whatever lies after it.
    std::string object;
    const TableReading reading = ReadTable(table, RecordsWithinObject(table, &object), object);
    if (!reading.problems.empty()) {
        *error = origin + ": " + reading.problems.front();
        return false;
    }
    for (const APIEntry* entry : reading.records) {
        if (bindings_.count(Key(entry->api, entry->version, entry->method)) != 0) {
            *error =
                origin + ": " + DescribeRecord(*entry) + " is already bound by " + BinderOf(*entry);
            return false;
        }
    }
    for (const APIEntry* entry : reading.records) {
        bindings_.emplace(Key(entry->api, entry->version, entry->method), entry->handler);
        methods_.push_back(BoundMethod{entry->api, entry->version, entry->method, origin});
    }
    return true;
}

std::string Registry::BinderOf(const APIEntry& entry) const {
    for (const BoundMethod& bound : methods_) {
        if (bound.api == entry.api && bound.version == entry.version &&
            bound.method == entry.method) {
            return bound.origin;
        }
    }
    return "another table";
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
