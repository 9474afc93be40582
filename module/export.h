#pragma once

/// \file
/// Visibility of a module's declarations. A module is built with hidden
/// visibility (zef_add_module does it); only what carries ZEF_API is part of
/// its interface, and the version script says the same.

/// Marks a declaration as part of the library's exported interface.
#define ZEF_API __attribute__((visibility("default")))

/// Marks a function or class that the host, the sync engine or the platform
/// defines. It must keep default visibility in the module's objects, or the
/// linker would expect its definition inside the module.
#define ZEF_EXTERN __attribute__((visibility("default")))
