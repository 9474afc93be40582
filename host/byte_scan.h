#pragma once

// Eight bytes of text looked at in one step, for the loops that copy what
// needs no change a block at a time (a reply's JSON text, a form's fields):
// each function gives a word whose high bit is set in exactly the bytes that
// match, so that the first match is where the block's plain run ends.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvahost {

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t kLowBits = 0x7f7f7f7f7f7f7f7fULL;
constexpr std::ptrdiff_t kWordBytes = sizeof(std::uint64_t);

// The eight bytes at `text`, in memory order.
inline std::uint64_t LoadWord(const char* text) {
    std::uint64_t word = 0;
    std::memcpy(&word, text, sizeof word);
    return word;
}

inline void StoreWord(std::uint64_t word, char* to) {
    std::memcpy(to, &word, sizeof word);
}

// The bytes that are zero. Adding to the low seven bits alone carries into
// no other byte, so that no match spills into its neighbour.
inline std::uint64_t ZeroBytes(std::uint64_t word) {
    return ~(((word & kLowBits) + kLowBits) | word | kLowBits);
}

inline std::uint64_t BytesEqual(std::uint64_t word, unsigned char c) {
    return ZeroBytes(word ^ (kEveryByte * c));
}

// The bytes below 0x20: those with none of the top three bits set.
inline std::uint64_t BytesBelowSpace(std::uint64_t word) {
    constexpr unsigned char kTopThree = 0xe0;
    return ZeroBytes(word & (kEveryByte * kTopThree));
}

// Where in memory the first marked byte of a nonzero mask lies, 0 to 7.
inline std::size_t FirstMarked(std::uint64_t marks) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return static_cast<std::size_t>(__builtin_clzll(marks)) / 8;
#else
    return static_cast<std::size_t>(__builtin_ctzll(marks)) / 8;
#endif
}

}  // namespace orvahost
