#pragma once

// zefhost --check: calls every method of the named modules in child
// processes (check_child.h) and reports every break of the host's contract
// (check_rules.h holds the rules).

#include <ostream>
#include <string>
#include <vector>

#include <json/value.h>

#include "host/check_rules.h"

namespace orvahost::check {

/// Exit statuses of the check.
constexpr int kCheckPassed = 0;
constexpr int kCheckFound = 1;
constexpr int kCheckCannotRun = 2;

/// A call the check makes before any other, on its fresh state.
struct SetupCall {
    std::string text;  ///< as given, for messages
    std::string api;
    int version = 0;
    std::string method;
    Json::Value params;  ///< a JSON object
};

struct Settings {
    std::vector<std::string> modules;  ///< paths, as dlopen takes them
    int timeoutSeconds = kDefaultTimeoutSeconds;
    std::vector<std::string> environment;  ///< NAME=VALUE for the children, "{scratch}" expanded
    bool json = false;
    /// Made first, contained and then in this process, so that every child
    /// starts from the state they leave; the parameters of one that
    /// succeeded are tried first in its method's sweep.
    std::vector<SetupCall> calls;  ///< findings and summaries on `out` as JSON objects, one a line
};

/// Loads the modules, checks their tables and methods on a simulated
/// appliance of its own, in a scratch folder removed at the end, with
/// this process's HOME, TMPDIR, XDG_* and ORVA_SIM_ROOT pointed into that
/// folder (and `environment` set) for the modules' code; writes one line per
/// finding to `out` and what stops the check, or its summary, to `err`
/// after `program`'s name. SIGTERM, SIGHUP or SIGINT end the check's
/// children and remove its scratch before the process ends by that signal.
/// \return kCheckPassed, kCheckFound, or kCheckCannotRun when a module cannot
///         be loaded or the appliance cannot be made.
int Run(const Settings& settings, const char* program, std::ostream& out, std::ostream& err);

}  // namespace orvahost::check
