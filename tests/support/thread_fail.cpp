/*
 * Counts down the thread starts a test allows and refuses those after them, by defining
 * pthread_create in front of the real function. The state is three process-wide atomics, since
 * starts may come from several threads.
 */
#include "tests/support/thread_fail.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<bool> gArmed{false};
std::atomic<long> gLeft{0};
std::atomic<long> gRefused{0};

}  // namespace

// The sanitizer's own wrapper when one is linked, else the C library's.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                            void*) __attribute__((weak));

namespace zeftest {

void FailThreadStartsAfter(long successes) {
    gRefused.store(0);
    gLeft.store(successes);
    // Armed last, so that a start that sees the flag newly set also sees the new count.
    gArmed.store(true);
}

void AllowThreadStarts() {
    gArmed.store(false);
}

long ThreadStartsRefused() {
    return gRefused.load();
}

}  // namespace zeftest

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
    // fetch_sub returns the count before the subtraction: after FailThreadStartsAfter(2), two
    // starts see 2 and 1 and pass, the third sees 0 and is refused. Disarmed, the count is not
    // touched.
    if (gArmed.load() && gLeft.fetch_sub(1) <= 0) {
        gRefused.fetch_add(1);
        return EAGAIN;
    }
    if (__interceptor_pthread_create != nullptr) {
        return __interceptor_pthread_create(thread, attributes, start, argument);
    }
    // RTLD_NEXT looks past this definition; finding it again would recurse without end.
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attributes, start, argument);
}
