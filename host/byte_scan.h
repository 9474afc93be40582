#pragma once

// Eight bytes of text looked at in one step, for the loops that copy what
// needs no change a block at a time (a reply's JSON text, a form's fields):
// each function gives a word whose high bit is set in each byte that
// matches, and possibly in bytes after a match, never only there.

#include <cstdint>
#include <cstring>

namespace orvahost {

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The eight bytes at `text`, in memory order.
inline std::uint64_t LoadWord(const char* text) {
    std::uint64_t word = 0;
    std::memcpy(&word, text, sizeof word);
    return word;
}

inline std::uint64_t BytesEqual(std::uint64_t word, unsigned char c) {
    const std::uint64_t differ = word ^ (kEveryByte * c);
    return (differ - kEveryByte) & ~differ & kHighBits;
}

// `limit` at most 0x80.
inline std::uint64_t BytesBelow(std::uint64_t word, unsigned char limit) {
    return (word - kEveryByte * limit) & ~word & kHighBits;
}

}  // namespace orvahost
