// Preloaded into a program: its thread starts after the first
// ZEF_THREAD_STARTS fail with EAGAIN, as they do when the process limit or
// the address space is used up. Without the variable every start goes
// through.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The starts left to let through; negative: no limit. Read at the first.
long StartsLeftAtFirst() {
    const char* text = std::getenv("ZEF_THREAD_STARTS");
    return text == nullptr ? -1 : std::strtol(text, nullptr, 10);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
    static std::atomic<long> left{StartsLeftAtFirst()};
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (left.load() >= 0 && left.fetch_sub(1) <= 0) {
        return EAGAIN;
    }
    return real(thread, attributes, start, argument);
}
