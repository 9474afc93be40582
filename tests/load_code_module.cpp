// A library that runs code when loaded and unloaded, against which the
// module's load-time check must find something.

#include <cstdio>

extern "C" {

__attribute__((constructor, used)) void zef_fixture_at_load() {
    std::fputs("", stderr);
}

__attribute__((destructor, used)) void zef_fixture_at_unload() {
    std::fputs("", stderr);
}

}  // extern "C"

namespace {

struct AtLoad {
    AtLoad() { std::fputs("", stderr); }
    ~AtLoad() { std::fputs("", stderr); }
};

AtLoad atLoad;

}  // namespace
