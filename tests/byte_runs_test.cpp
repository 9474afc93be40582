// The loops that copy a form's fields and a reply's text a block at a time
// write a whole block, then count as written only the bytes before the
// first one that needs work. That holds only when the masks mark exactly
// the matching bytes (a byte marked after a match would end a run early on
// one byte order and not the other) and the first mark is found where it
// lies in memory.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "host/byte_scan.h"
#include "host/params.h"

namespace {

using Predicate = std::function<bool(unsigned char)>;

struct MaskCase {
    const char* label;
    std::function<std::uint64_t(std::uint64_t)> mask;
    Predicate matches;
};

const MaskCase kMasks[] = {
    {"zero", orvahost::ZeroBytes, [](unsigned char c) { return c == 0; }},
    {"equal '%'", [](std::uint64_t w) { return orvahost::BytesEqual(w, '%'); },
     [](unsigned char c) { return c == '%'; }},
    {"equal '+'", [](std::uint64_t w) { return orvahost::BytesEqual(w, '+'); },
     [](unsigned char c) { return c == '+'; }},
    {"equal 0xff", [](std::uint64_t w) { return orvahost::BytesEqual(w, 0xff); },
     [](unsigned char c) { return c == 0xff; }},
    {"equal 0", [](std::uint64_t w) { return orvahost::BytesEqual(w, 0); },
     [](unsigned char c) { return c == 0; }},
    {"below space", orvahost::BytesBelowSpace, [](unsigned char c) { return c < 0x20; }},
};

// Checks one block of bytes against each mask: every byte's high bit set
// exactly where it matches, nothing else set, and the first mark where the
// first match lies in memory.
void CheckBlock(const unsigned char (&bytes)[8], const std::string& where) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    for (const MaskCase& m : kMasks) {
        const std::uint64_t marks = m.mask(word);
        unsigned char marked[8];
        std::memcpy(marked, &marks, sizeof marked);
        int first = -1;
        for (int i = 0; i < 8; ++i) {
            const bool match = m.matches(bytes[i]);
            ASSERT_EQ(marked[i], match ? 0x80 : 0x00)
                << m.label << ", byte " << i << " of " << where;
            if (match && first < 0) {
                first = i;
            }
        }
        if (first >= 0) {
            ASSERT_EQ(orvahost::FirstMarked(marks), static_cast<std::size_t>(first))
                << m.label << " in " << where;
        }
    }
}

TEST(ByteScan, MasksMarkExactlyTheMatchingBytes) {
    // Every byte value at every place, beside the values a borrow or a
    // carry out of a match would turn into a false one: each value's
    // neighbours, and the edges of the masks' ranges.
    const unsigned char edges[] = {0x00, 0x01, 0x1f, 0x20, 0x21, 0x7f, 0x80, 0xe0,
                                   0xff, '%',  '&',  '*',  '+',  ',',  '$'};
    for (int value = 0; value < 256; ++value) {
        const unsigned char v = static_cast<unsigned char>(value);
        const unsigned char around[] = {static_cast<unsigned char>(v - 1), v,
                                        static_cast<unsigned char>(v + 1),
                                        static_cast<unsigned char>(v ^ 1)};
        for (int at = 0; at < 8; ++at) {
            for (const unsigned char fill : around) {
                unsigned char bytes[8];
                std::memset(bytes, fill, sizeof bytes);
                bytes[at] = v;
                CheckBlock(bytes, "value " + std::to_string(value) + " at " + std::to_string(at));
            }
            for (const unsigned char edge : edges) {
                unsigned char bytes[8];
                std::memset(bytes, edge, sizeof bytes);
                bytes[at] = v;
                CheckBlock(bytes, "value " + std::to_string(value) + " at " + std::to_string(at) +
                                      " among " + std::to_string(edge));
            }
        }
    }
    // And blocks drawn from the edges in every mix, with a fixed seed.
    std::mt19937 random(20270104);
    for (int round = 0; round < 20000; ++round) {
        unsigned char bytes[8];
        for (unsigned char& b : bytes) {
            b = edges[random() % sizeof edges];
        }
        CheckBlock(bytes, "mix " + std::to_string(round));
    }
}

// A form decoded a byte at a time, as the rule reads: '+' a space, %XX a
// byte, a '%' without two hex digits after it inside its component an error.
bool DecodeBytewise(const std::string& text, orvahost::Fields* fields) {
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const auto component = [&](const std::string& piece, std::string* out) {
        for (std::size_t i = 0; i < piece.size(); ++i) {
            if (piece[i] == '+') {
                *out += ' ';
            } else if (piece[i] != '%') {
                *out += piece[i];
            } else if (i + 2 < piece.size() && hex(piece[i + 1]) && hex(piece[i + 2])) {
                *out += static_cast<char>(std::stoi(piece.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                return false;
            }
        }
        return true;
    };
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('&', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string piece = text.substr(begin, end - begin);
        if (!piece.empty()) {
            const std::size_t equals = piece.find('=');
            std::string name;
            std::string value;
            if (!component(piece.substr(0, equals), &name) ||
                (equals != std::string::npos && !component(piece.substr(equals + 1), &value))) {
                return false;
            }
            fields->emplace_back(name, value);
        }
        begin = end + 1;
    }
    return true;
}

// Forms of every length up to a few blocks, made of what decoding treats
// apart (plus, escapes of both cases, escapes cut short or not hex, the
// separators, plain bytes) in every mix: the block decoder's fields are the
// byte-at-a-time decoder's, wherever a plus or an escape falls in a block.
TEST(FormDecode, FormsOfEveryMixAreDecodedAsByteByByte) {
    const char* const pieces[] = {"a", "b", "z", "+", "+", "%41", "%2b", "%C3", "%25", "%2B", "%fF",
                                  "%Aa", "%09", "&", "=", "\xc3", "a=", "==",
                                  // rarer, as each makes the whole form a bad one
                                  "%4g", "%"};
    constexpr std::size_t kRarePieces = 2;
    std::mt19937 random(20270104);
    int decoded = 0;
    for (int round = 0; round < 40000; ++round) {
        const std::size_t size = static_cast<std::size_t>(round % 53);
        std::string text;
        while (text.size() < size) {
            std::size_t which = random() % (std::size(pieces) * 8);
            which = which < std::size(pieces) * 8 - kRarePieces
                        ? which % (std::size(pieces) - kRarePieces)
                        : std::size(pieces) - 1 - (which % kRarePieces);
            text += pieces[which];
        }
        orvahost::Fields expected;
        const bool ok = DecodeBytewise(text, &expected);
        decoded += ok ? 1 : 0;
        orvahost::Fields fields;
        std::string error;
        ASSERT_EQ(orvahost::DecodeForm(text, &fields, &error), ok) << text;
        if (ok) {
            ASSERT_EQ(fields, expected) << text;
        }
    }
    // Both outcomes drawn often enough to mean something.
    EXPECT_GT(decoded, 10000);
    EXPECT_LT(decoded, 39000);
}

}  // namespace
