#pragma once

// The module is built with hidden visibility; only what carries ZEF_API is
// part of its interface (the linker version script says the same).
#define ZEF_API __attribute__((visibility("default")))

// Functions and classes that the host, the sync engine or the platform
// define. They must keep default visibility in the module's objects, or the
// linker would expect their definitions inside the module.
#define ZEF_EXTERN __attribute__((visibility("default")))
