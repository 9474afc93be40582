#pragma once

/// \file
/// A module's registration with the host: the API table and its accessor.

#include <cstddef>
#include <cstdint>

#include "module/export.h"
#include "module/orva_api.h"

/// A method's handler. The host calls it with the request and the response
/// of one call, both valid for the call only.
///
/// - It is called from several threads at once, for the same method too:
///   work on the call's own local values, and guard any state that outlives
///   a call (a static, a cache, a counter) with a lock or make it atomic.
/// - It replies exactly once, SetSuccess or SetError, on every path; the
///   host answers a handler that replies twice or not at all with error 100.
/// - An exception it lets out is caught by the host, which answers error 100
///   and logs the method and the exception; a crash is not caught and ends
///   the host.
/// - It writes nothing to stdout and does not block for long.
///
/// A handler of a method with a required parameter:
/// \snippet reference_examples_test.cpp required-parameter
using APIHandler = void (*)(ORVA::APIRequest*, ORVA::APIResponse*);

/// One record of the table that the host walks up to its all-zero record.
/// The host binds (api, version, method) to the handler and refuses a whole
/// table in which a record lacks a name or handler, or binds a triple that
/// is already bound.
struct APIEntry {
    const char* api;     ///< API name, e.g. "ORVA.ZEF.Server"; null only in the end record
    int32_t version;     ///< API version the method belongs to; 0 in the end record
    const char* method;  ///< method name, e.g. "get"; null only in the end record
    APIHandler handler;  ///< the method's handler; null only in the end record
};
// The host reads the table by this layout, whatever compiler built the module:
// one pointer-sized slot per field, the version padded to a pointer.
static_assert(offsetof(APIEntry, api) == 0, "api name at slot 0");
static_assert(offsetof(APIEntry, version) == sizeof(void*), "version at slot 1");
static_assert(offsetof(APIEntry, method) == 2 * sizeof(void*), "method name at slot 2");
static_assert(offsetof(APIEntry, handler) == 3 * sizeof(void*), "handler at slot 3");
static_assert(sizeof(APIEntry) == 4 * sizeof(void*), "an API record is four slots");

extern "C" {
/// The module's table: the address of the first record of ::gTable. Takes
/// no argument, allocates nothing and returns the same address on every
/// call. Each module defines its own; the host refuses a module whose
/// accessor hands out a table that lies in another file.
ZEF_API const APIEntry* GetAPITable(void);
/// The module's API table: one record per method, then one all-zero record.
ZEF_API extern const APIEntry gTable[];
}
