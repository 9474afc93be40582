#pragma once

// Room for the one operation of its kind a holder has under way at a time,
// so that starting it takes no memory: an answer on its way back to its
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
class HandlerRoom {
public:
    static constexpr std::size_t kSize = 256;

    HandlerRoom() = default;
    HandlerRoom(const HandlerRoom&) = delete;
    HandlerRoom& operator=(const HandlerRoom&) = delete;

    // Null when the room is held already.
    void* Take() { return std::exchange(free_, false) ? bytes_ : nullptr; }
    // True when `p` was the room's.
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

// What asio asks memory of for an operation: the room where it fits and is
// free, else the heap.
template <typename T>
class RoomAllocator {
public:
    using value_type = T;

    explicit RoomAllocator(HandlerRoom* room) noexcept : room_(room) {}
    template <typename U>
    RoomAllocator(const RoomAllocator<U>& other) noexcept : room_(other.room_) {}

    T* allocate(std::size_t n) {
        static_assert(sizeof(T) <= HandlerRoom::kSize, "an operation fits its room");
        if (n == 1 && alignof(T) <= alignof(std::max_align_t)) {
            if (void* room = room_->Take()) {
                return static_cast<T*>(room);
            }
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (!room_->Give(p)) {
            std::allocator<T>().deallocate(p, n);
        }
    }

    template <typename U>
    bool operator==(const RoomAllocator<U>& other) const noexcept {
        return room_ == other.room_;
    }
    template <typename U>
    bool operator!=(const RoomAllocator<U>& other) const noexcept {
        return room_ != other.room_;
    }

private:
    template <typename U>
    friend class RoomAllocator;
    HandlerRoom* room_;
};

}  // namespace serve
}  // namespace orvahost
