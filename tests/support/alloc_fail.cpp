#include "tests/support/alloc_fail.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>

// The allocator underneath: the sanitizer's when one is linked, else glibc's.
extern "C" void* __interceptor_malloc(std::size_t) __attribute__((weak));
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __interceptor_calloc(std::size_t, std::size_t) __attribute__((weak));
extern "C" void* __libc_calloc(std::size_t, std::size_t);

namespace {

// Plain globals, no thread-local storage: malloc runs before TLS is ready.
std::atomic<bool> gArmed{false};
// The armed thread's kernel id: a thread other than the caller's can be
// armed, and the id is there before the thread's own storage is.
long gArmedThread = 0;
long gFailAt = 0;
long gCount = 0;
bool gReached = false;

// Calling malloc here instead would come back into the replacement below and count one operator
// new twice.
void* RealMalloc(std::size_t size) {
    return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}

// True when this allocation is the one that must fail.
bool ShouldFail() {
    if (!gArmed.load(std::memory_order_acquire) || syscall(SYS_gettid) != gArmedThread) {
        return false;
    }
    if (++gCount != gFailAt) {
        return false;
    }
    gReached = true;
    return true;
}

void* Allocate(std::size_t size) {
    if (ShouldFail()) {
        throw std::bad_alloc();
    }
    // operator new must return a non-null pointer even for zero bytes, while malloc(0) may return
    // null, which would look like exhaustion here.
    void* p = RealMalloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
    if (ShouldFail()) {
        throw std::bad_alloc();
    }
    void* p = nullptr;
    // posix_memalign returns its error instead of setting errno, and its blocks may be passed to
    // free, as the delete forms do.
    if (posix_memalign(&p, static_cast<std::size_t>(align), size == 0 ? 1 : size) != 0) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

namespace zeftest {

void ArmAllocationFailure(long n) {
    ArmAllocationFailureOn(syscall(SYS_gettid), n);
}

void ArmAllocationFailureOn(long thread, long n) {
    gArmed.store(false, std::memory_order_release);
    gArmedThread = thread;
    gFailAt = n;
    gCount = 0;
    gReached = false;
    gArmed.store(true, std::memory_order_release);
}

bool DisarmAllocationFailure() {
    gArmed.store(false, std::memory_order_release);
    return gReached;
}

long AllocationsSinceArm() {
    return gCount;
}

long ThreadNamed(const char* name) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    long found = 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
        std::ifstream comm(path);
        std::string shown;
        if (std::getline(comm, shown) && shown == name) {
            found = std::strtol(entry->d_name, nullptr, 10);
            break;
        }
    }
    closedir(tasks);
    return found;
}

long AwaitThreadNamed(const char* name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    long found = ThreadNamed(name);
    while (found == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        found = ThreadNamed(name);
    }
    return found;
}

}  // namespace zeftest

extern "C" void* malloc(std::size_t size) {
    if (ShouldFail()) {
        return nullptr;
    }
    return RealMalloc(size);
}

// The C library's own records (a thread_local's destructor among them) are
// made with calloc.
extern "C" void* calloc(std::size_t count, std::size_t size) {
    if (ShouldFail()) {
        return nullptr;
    }
    return __interceptor_calloc != nullptr ? __interceptor_calloc(count, size)
                                           : __libc_calloc(count, size);
}

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    return AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return AllocateAligned(size, align);
}
// The non-throwing forms are left to succeed: their callers (the standard
// library's temporary buffers) cope with null by design, so failing them
// proves nothing about the module.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return RealMalloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return RealMalloc(size == 0 ? 1 : size);
}

// Every form of delete can use free, because each new gets its block from RealMalloc or
// posix_memalign; the size and alignment arguments are not needed.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
