#pragma once

// The zefhost program as a test starts it: its own process with the default
// signal actions, stderr collected whole (or left unread), stdout a pipe for
// its first line (or closed, a device that takes nothing, a pipe nobody can
// read), waited for with a deadline.

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zeftest {

// kBroken: a pipe whose reading end is closed before the program starts;
// kStuck: a pipe filled to the brim before it starts, that nobody reads.
enum class Stdout { kPipe, kClosed, kFull, kBroken, kStuck };
// kUnread: a pipe that nothing reads, as when the operator's terminal or log
// reader stops.
enum class Stderr { kRead, kUnread };

// How the process ended: its exit status, or the signal that ended it.
struct Ending {
    int status = -1;  // -1: not exited
    int signal = 0;   // 0: not ended by a signal
};

class HostProcess {
public:
    // ZEF_HOST_PATH with `arguments`, started through `wrapper` when there is
    // one (a command found on PATH that runs the rest, e.g. prlimit with its
    // options); throws when it cannot be started.
    explicit HostProcess(const std::vector<std::string>& arguments, Stdout out = Stdout::kPipe,
                         Stderr err = Stderr::kRead, const std::vector<std::string>& wrapper = {});
    // Kills what still runs.
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // The first line on stdout, waited for a bounded time; "" when none came.
    const std::string& FirstLine();
    // From "listening on http://127.0.0.1:PORT/#token=TOKEN": -1 and "".
    int Port();
    std::string Token();

    void Signal(int number);
    // Waits a bounded time for the end; past it the process is killed and
    // the ending says SIGKILL.
    Ending Wait();
    // Sends `number` (0: none) and waits as Wait does: the exit status, -1
    // when the process did not exit by itself.
    int Stop(int number);
    // Not ended yet; does not reap it.
    bool Running();
    // Once ended: all of stderr, line by line; before, what has come so far.
    std::vector<std::string> ErrLines();
    // Waits a bounded time for `fragment` on stderr; false when it did not
    // come before the deadline or the end of stderr.
    bool AwaitErr(const std::string& fragment);

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_ = -1;
    bool firstRead_ = false;
    std::string firstLine_;
    Ending ending_;
    int unreadErr_ = -1;
    std::mutex errMutex_;
    std::condition_variable errGrown_;
    bool errEnded_ = false;
    std::string err_;
    std::thread errReader_;
};

// One request over a connection of its own: the bytes that came back, and
// whether the server closed the connection after them (false: the wait for
// more ran out).
struct Exchanged {
    std::string reply;
    bool closed = false;
};
Exchanged ExchangeOnce(int port, const std::string& bytes);

// The status of the first reply in `reply`; -1 when there is none.
int StatusOf(const std::string& reply);

}  // namespace zeftest
