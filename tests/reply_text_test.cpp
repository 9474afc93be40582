// A reply's text is written a run of bytes at a time, eight bytes looked at
// at once: every escape must come out where the library's writer puts it,
// wherever it falls in those eight, and the text must read back as the
// value it was made from.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "host/host.h"
#include "host/params.h"

namespace {

std::string LibraryLine(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// A text of `size` bytes of `fill` with `byte` at each of `at`.
std::string With(std::size_t size, const std::vector<std::size_t>& at, const std::string& byte,
                 char fill = 'p') {
    std::string text(size, fill);
    for (const std::size_t where : at) {
        text.replace(where, byte.size(), byte);
    }
    return text;
}

TEST(ReplyText, EscapesWhereverTheyFallInARun) {
    std::vector<std::string> texts = {
        // A backslash on its own, as a path on the appliance's other side has.
        "C:\\dir",
        "\\",
        "\\\\",
        "ends with \\",
        "\"",
        "\"\"",
        // Around the eight-byte blocks: the first byte, the last of one,
        // the first of the next, the very end, texts just under and over.
        With(7, {0}, "\\"),
        With(8, {7}, "\\"),
        With(9, {8}, "\\"),
        With(16, {7, 8}, "\""),
        With(16, {15}, "\n"),
        With(17, {16}, "\t"),
        With(24, {0, 8, 16}, "\x01"),
        With(64, {3, 31, 32, 63}, "\\"),
        With(8192, {0, 4095, 4096, 8191}, "\""),
        With(8192, {1000}, std::string(1, '\0')),
        // Multibyte UTF-8 across a block's edge, and bytes that are not
        // UTF-8 at all: they go out as they are.
        With(16, {6}, "\xc3\xa9"),
        With(16, {5}, "\xe2\x82\xac"),
        With(16, {7}, "\xf0\x9f\x98\x80"),
        With(16, {6}, "\xc3\xa9\\"),
        "\x80\xff\xfe\xc3",
        std::string(100, '\xc3'),
        // Every control byte in turn, and the byte just above them.
        "\x7f\x20~",
    };
    for (int c = 0; c < 0x20; ++c) {
        texts.push_back(
            With(9, {static_cast<std::size_t>(c % 9)}, std::string(1, static_cast<char>(c))));
    }
    std::string everyByte;
    for (int c = 0; c < 256; ++c) {
        everyByte += static_cast<char>(c);
    }
    texts.push_back(everyByte);
    for (const std::string& text : texts) {
        const Json::Value value(text);
        const std::string line = orvahost::ToLine(value);
        EXPECT_EQ(line, LibraryLine(value)) << text;
        Json::Value back;
        std::string error;
        ASSERT_TRUE(orvahost::ParseJson(line, &back, &error)) << text << ": " << error;
        EXPECT_EQ(back, value) << text;
        // As a member's name, and beside other members in an envelope.
        Json::Value object(Json::objectValue);
        object[text] = text;
        object["n"] = 1;
        orvahost::Reply reply;
        reply.success = true;
        reply.data = object;
        EXPECT_EQ(orvahost::Envelope(reply),
                  "{\"success\":true,\"data\":" + LibraryLine(object) + "}")
            << text;
    }
}

// Texts of every length up to a few blocks, made of the bytes that matter
// (plain, the escaped ones, controls, UTF-8 lead and follow bytes) in every
// mix, with a fixed seed so that a failure repeats.
TEST(ReplyText, TextsOfEveryMixAreTheLibrarys) {
    const std::string bytes = std::string("a~ /\"\\\x01\x1f\x7f\xc3\xa9\xff", 12) + '\0';
    std::mt19937 random(20270104);
    for (int round = 0; round < 4000; ++round) {
        const std::size_t size = static_cast<std::size_t>(round % 41);
        std::string text;
        for (std::size_t i = 0; i < size; ++i) {
            text += bytes[random() % bytes.size()];
        }
        const Json::Value value(text);
        ASSERT_EQ(orvahost::ToLine(value), LibraryLine(value)) << round;
    }
}

}  // namespace
