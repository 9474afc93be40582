#include "host/last_words.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "host/log.h"
#include "host/serve/hand_on.h"

namespace orvahost {

namespace {

struct FatalSignal {
    int number;
    const char* name;
};
// The signals whose default action ends the process at once, and that a
// handler's own fault raises.
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
    {SIGILL, "SIGILL"},   {SIGABRT, "SIGABRT"},
};

// The longest line of last words; a call's name is bounded by its maker, an
// exception's text is cut.
constexpr std::size_t kLineMax = 1024;
// The stack a thread's signal handler runs on, so that a call that overran
// the thread's own stack can still be named.
constexpr std::size_t kSignalStackBytes = 64 * 1024;

std::atomic<int> gWordsFd{-1};

// A line built and written with nothing that allocates, locks or is not
// safe in a signal handler.
class Line {
public:
    void Add(const char* text) {
        while (*text != '\0' && size_ < sizeof text_) {
            text_[size_++] = *text++;
        }
    }
    void Add(std::string_view text) {
        for (std::size_t i = 0; i < text.size() && size_ < sizeof text_; ++i) {
            text_[size_++] = text[i];
        }
    }
    // " during the call NAME" when a call is under way on this thread.
    void AddCall() {
        const std::string_view call = serve::CallRecord::OnThisThread();
        if (!call.empty()) {
            Add(" during the call ");
            Add(call);
        }
    }
    // Ends the line (cut if need be) and writes it whole.
    void Say() {
        if (size_ == sizeof text_) {
            --size_;
        }
        text_[size_++] = '\n';
        const int fd = gWordsFd.load();
        for (std::size_t done = 0; fd >= 0 && done < size_;) {
            const ssize_t n = write(fd, text_ + done, size_ - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

private:
    char text_[kLineMax];
    std::size_t size_ = 0;
};

const char* SignalName(int number) {
    for (const FatalSignal& fatal : kFatalSignals) {
        if (fatal.number == number) {
            return fatal.name;
        }
    }
    return "?";
}

void OnFatalSignal(int number) {
    const int saved = errno;
    Line line;
    line.Add(kProgram);
    line.Add(": fatal signal ");
    line.Add(SignalName(number));
    line.AddCall();
    line.Say();
    // Taken at once, with its default action, as it would have been without
    // the words: a raised one when this handler returns, a fault when the
    // instruction runs again.
    signal(number, SIG_DFL);
    raise(number);
    errno = saved;
}

// ": TYPE: WHAT" of the exception being handled, or that there is none.
void AddException(Line* line) {
    const std::exception_ptr current = std::current_exception();
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!current || type == nullptr) {
        line->Add(" without an exception");
        return;
    }
    // The process is ending: memory that cannot be had only costs the
    // type's readable name.
    int status = 0;
    char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    line->Add(": ");
    line->Add(readable != nullptr ? readable : type->name());
    std::free(readable);
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        line->Add(": ");
        line->Add(e.what());
    } catch (...) {
    }
}

[[noreturn]] void OnTerminate() {
    Line line;
    line.Add(kProgram);
    line.Add(": terminate called");
    line.AddCall();
    AddException(&line);
    line.Say();
    // Said: the abort's own words would repeat them.
    signal(SIGABRT, SIG_DFL);
    std::abort();
}

}  // namespace

bool SayLastWords(int fd, std::string* error) {
    const int words = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (words < 0) {
        *error = std::string("cannot keep stderr for the last words: ") + std::strerror(errno);
        return false;
    }
    gWordsFd.store(words);
    std::set_terminate(OnTerminate);
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    for (const FatalSignal& fatal : kFatalSignals) {
        if (sigaction(fatal.number, &action, nullptr) != 0) {
            *error = std::string("cannot take ") + fatal.name + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

SignalStack::SignalStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    void* memory = mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        return;
    }
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kSignalStackBytes;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, kSignalStackBytes);
        return;
    }
    memory_ = memory;
}

SignalStack::~SignalStack() {
    if (memory_ == nullptr) {
        return;
    }
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory_, kSignalStackBytes);
}

}  // namespace orvahost
