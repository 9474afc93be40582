#pragma once

// The test executables define syslog (and the fortified __syslog_chk) so the
// module's log lines land here instead of in the system log.

#include <string>
#include <vector>

namespace zeftest {

struct LogLine {
    int priority;
    std::string format;
    std::string text;
};

std::vector<LogLine> LogLines();
void ClearLog();

// "set:123 Fail ..." becomes "set:N Fail ...": source lines move with edits,
// the rest of the line must not.
std::string WithoutLineNumber(const std::string& text);

}  // namespace zeftest
