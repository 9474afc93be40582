// A module whose one method never returns, as a handler stuck on something
// outside the host would: the host's stop must not wait for it past its
// grace. It says on stderr when it has started, so that a test knows.
#include <unistd.h>

#include <cstdio>

#include "module/api_entry.h"

namespace {
void Hangs(ORVA::APIRequest*, ORVA::APIResponse*) {
    std::fputs("hanging module: the handler has started\n", stderr);
    std::fflush(stderr);
    for (;;) {
        pause();
    }
}
}  // namespace

extern "C" const APIEntry gTable[] = {
    {"T.Hang", 1, "hang", Hangs},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIEntry* GetAPITable(void) {
    return gTable;
}
