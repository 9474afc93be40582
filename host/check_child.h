#pragma once

// How zefhost --check runs a module's code: in a child process that leads a
// process group of its own, under a checker that is the subreaper of
// everything it starts, so that whatever the code forks is found, killed
// and reaped when the child's run ends, and a wait that ends at its
// deadline whatever the child does to its descriptors or to itself.
// This contains mistakes; it is no sandbox against code written to
// deceive it.

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <json/value.h>

#include "host/check_rules.h"

namespace orvahost::check {

/// How a child ended and what it said.
struct ChildEnd {
    End end = End::kReported;
    int signal = 0;
    int exitStatus = 0;
    Json::Value report;             ///< the child's report (kReported)
    std::string out;                ///< the first bytes it wrote to stdout
    std::size_t outBytes = 0;       ///< all it wrote there
    std::string stdoutChanged;      ///< "closed" or "redirected" when the work did, or ""
    std::size_t processesLeft = 0;  ///< processes it started that outlived it
};

/// A signal that ends the checker (SIGTERM, SIGHUP, SIGINT) came while a
/// child ran; the child and all it started are gone when this is thrown.
struct Interrupted {
    int signal;
};

/// Runs work in children, one at a time. While one lives, the signals that
/// end the checker are blocked and read from a descriptor, so that they end
/// the child and reach the caller as Interrupted.
class ChildRunner {
public:
    ChildRunner();
    ~ChildRunner();
    ChildRunner(const ChildRunner&) = delete;
    ChildRunner& operator=(const ChildRunner&) = delete;

    /// Makes the checker a subreaper and starts watching the ending signals.
    /// False with the problem when the kernel cannot watch them. Where the
    /// system offers no subreaper (an emulator that does not pass the
    /// request on), the check goes on with each child's process group
    /// alone, and *limit says what it then cannot see.
    bool Start(std::string* problem, std::string* limit);

    /// Runs `work` in a child and waits at most `limit` for it; kills the
    /// child's process group and every process it started, and reaps them
    /// all, before it returns. Throws std::runtime_error when no child can
    /// be made, Interrupted on an ending signal.
    ChildEnd Run(const std::function<Json::Value()>& work, std::chrono::milliseconds limit);

private:
    int signals_ = -1;  // the signalfd of the ending signals
    sigset_t before_;   // the mask the checker had, which children get back
    bool started_ = false;
};

/// Entries of a folder such as /proc/self/fd (its "." and ".." not counted),
/// or 0 when it cannot be read.
std::size_t CountEntries(const char* folder);
/// Lines of a file such as /proc/self/maps, or 0 when it cannot be read.
std::size_t CountLines(const char* file);

}  // namespace orvahost::check
