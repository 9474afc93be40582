// A module whose methods take the process down in the ways a handler's own
// fault can: an invalid memory access, a stack overrun, an abort, an
// exception through a function that may not throw, a signal raised. The
// host must say which call it was before it dies. Nothing here is undefined
// behaviour a sanitizer would stop first.
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <json/value.h>

#include "module/api_entry.h"

namespace {

void Segv(ORVA::APIRequest*, ORVA::APIResponse*) {
    // Not null, which a sanitizer checks for, but never mapped.
    *reinterpret_cast<volatile int*>(std::uintptr_t{16}) = 1;
}

// Not a tail call: each level keeps its frame.
std::size_t Deeper(std::size_t left) {
    volatile char room[1024];
    room[left % sizeof room] = static_cast<char>(left);
    return left == 0 ? 0 : Deeper(left - 1) + static_cast<std::size_t>(room[left % sizeof room]);
}

void Overrun(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetSuccess(
        Json::Value(static_cast<Json::UInt64>(Deeper(std::numeric_limits<std::size_t>::max()))));
}

void Aborts(ORVA::APIRequest*, ORVA::APIResponse*) {
    std::abort();
}

void Throws() {
    throw std::runtime_error("the module's own fault");
}

void ThrowsThrough() noexcept {
    Throws();
}

void Terminates(ORVA::APIRequest*, ORVA::APIResponse*) {
    ThrowsThrough();
}

// The signal named by the parameter "signal".
void Raises(ORVA::APIRequest* request, ORVA::APIResponse* response) {
    raise(request->GetParam("signal", Json::Value()).asInt());
    response->SetSuccess(Json::Value());
}

void Answers(ORVA::APIRequest*, ORVA::APIResponse* response) {
    response->SetSuccess(Json::Value("alive"));
}

}  // namespace

extern "C" const APIEntry gTable[] = {
    {"T.Crash", 1, "segv", Segv},    {"T.Crash", 1, "overrun", Overrun},
    {"T.Crash", 1, "abort", Aborts}, {"T.Crash", 1, "terminate", Terminates},
    {"T.Crash", 1, "raise", Raises}, {"T.Crash", 1, "answer", Answers},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
