#pragma once

// Memory set aside for the one operation of its kind a holder has under way
// at a time, so that starting it allocates nothing: an answer on its way back to its
// client's loop, the listener's wait for connections. A path that meets
// the end of memory still gets its answer home, and the listener still
// waits for the next connection.

#include <cstddef>
#include <memory>
#include <utility>

namespace orvahost {
namespace serve {

// Taken on the thread that starts the operation, given back on the one
// that completes it before its handler runs; one operation at a time.
class HandlerMemory {
public:
    static constexpr std::size_t kSize = 256;

    HandlerMemory() = default;
    HandlerMemory(const HandlerMemory&) = delete;
    HandlerMemory& operator=(const HandlerMemory&) = delete;

    // Null when the memory is held already.
    void* Take() { return std::exchange(free_, false) ? bytes_ : nullptr; }
    // True when `p` was this memory.
    bool Give(void* p) {
        if (p != bytes_) {
            return false;
        }
        free_ = true;
        return true;
    }

private:
    alignas(std::max_align_t) unsigned char bytes_[kSize];
    bool free_ = true;
};

// What asio asks memory of for an operation: the handler memory where it fits and is
// free, else the heap.
template <typename T>
class HandlerAllocator {
public:
    using value_type = T;

    explicit HandlerAllocator(HandlerMemory* memory) noexcept : memory_(memory) {}
    template <typename U>
    HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory_) {}

    T* allocate(std::size_t n) {
        static_assert(sizeof(T) <= HandlerMemory::kSize, "an operation fits its memory");
        if (n == 1 && alignof(T) <= alignof(std::max_align_t)) {
            if (void* held = memory_->Take()) {
                return static_cast<T*>(held);
            }
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (!memory_->Give(p)) {
            std::allocator<T>().deallocate(p, n);
        }
    }

    template <typename U>
    bool operator==(const HandlerAllocator<U>& other) const noexcept {
        return memory_ == other.memory_;
    }
    template <typename U>
    bool operator!=(const HandlerAllocator<U>& other) const noexcept {
        return memory_ != other.memory_;
    }

private:
    template <typename U>
    friend class HandlerAllocator;
    HandlerMemory* memory_;
};

}  // namespace serve
}  // namespace orvahost
