// Counts a process's heap allocations for the benchmark: loaded with
// LD_PRELOAD, it stands in front of the C library's allocator (operator new
// and every library reach it through malloc or the aligned calls) and adds
// each allocation and its requested size to counters kept in the file that
// ZEF_ALLOC_COUNT_FILE names. The file is mapped shared, so the benchmark
// reads the counters while the server runs and divides the change over a
// load by the requests served. Nothing else links it; the server under test
// is the one built and shipped, unchanged.
//
// The file holds three little-endian 64-bit counters: allocations, bytes
// asked for, frees. realloc counts as one allocation of its new size (it may
// move the block, which is what a caller pays for).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

constexpr char kFileVariable[] = "ZEF_ALLOC_COUNT_FILE";
constexpr std::size_t kFileSize = 4096;

struct Counters {
    std::atomic<std::uint64_t> allocations;
    std::atomic<std::uint64_t> bytes;
    std::atomic<std::uint64_t> frees;
};
static_assert(sizeof(Counters) <= kFileSize, "the counters fit the file");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "another process reads the counters from the shared mapping");

// Until the file is mapped (the loader and the C library allocate before any
// constructor runs) the counts go here, and are carried over once it is.
Counters early{};
std::atomic<Counters*> counters{&early};

void Allocated(std::size_t size) {
    Counters* into = counters.load(std::memory_order_relaxed);
    into->allocations.fetch_add(1, std::memory_order_relaxed);
    into->bytes.fetch_add(size, std::memory_order_relaxed);
}

void Freed(void* block) {
    if (block != nullptr) {
        counters.load(std::memory_order_relaxed)->frees.fetch_add(1, std::memory_order_relaxed);
    }
}

bool PowerOfTwo(std::size_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Runs before main; allocates nothing, so it may call only system calls.
__attribute__((constructor)) void MapCounterFile() {
    const char* path = std::getenv(kFileVariable);
    if (path == nullptr || *path == '\0') {
        return;
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    void* mapped = MAP_FAILED;
    if (ftruncate(fd, kFileSize) == 0) {
        mapped = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (mapped == MAP_FAILED) {
        return;
    }
    auto* shared = static_cast<Counters*>(mapped);
    counters.store(shared, std::memory_order_relaxed);
    shared->allocations.fetch_add(early.allocations.load(std::memory_order_relaxed));
    shared->bytes.fetch_add(early.bytes.load(std::memory_order_relaxed));
    shared->frees.fetch_add(early.frees.load(std::memory_order_relaxed));
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
    Allocated(size);
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    Allocated(count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) noexcept {
    Allocated(size);
    return __libc_realloc(block, size);
}

void free(void* block) noexcept {
    Freed(block);
    __libc_free(block);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    Allocated(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    Allocated(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
    if (!PowerOfTwo(alignment) || alignment % sizeof(void*) != 0) {
        return EINVAL;
    }
    Allocated(size);
    void* got = __libc_memalign(alignment, size);
    if (got == nullptr) {
        return ENOMEM;
    }
    *block = got;
    return 0;
}

void* valloc(std::size_t size) noexcept {
    Allocated(size);
    return __libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}

}  // extern "C"
