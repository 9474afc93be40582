#include "host/params.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include <json/reader.h>

#include "host/byte_scan.h"

namespace orvahost {

namespace {

// The reader counts every value on its way down, not only containers; a
// limit well above ours keeps it from ever throwing on text we let through.
constexpr int kReaderStackLimit = 4 * kMaxJsonDepth;
constexpr int kHexBase = 16;
constexpr std::ptrdiff_t kWord = sizeof(std::uint64_t);

// True when arrays and objects in the text nest at most kMaxJsonDepth deep.
// Brackets inside strings do not count; the text need not be valid JSON.
bool NestingWithinLimit(const std::string& text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool DecodeComponent(std::string_view text, std::size_t begin, std::size_t end, std::string* out,
                     std::string* error) {
    // Decoded, a component is never longer than as sent: it is written in
    // room made once, what needs no decoding eight bytes at a time.
    out->resize(end - begin);
    char* to = &(*out)[0];
    const char* from = text.data() + begin;
    const char* const last = text.data() + end;
    while (from < last) {
        while (last - from >= kWord &&
               (BytesEqual(LoadWord(from), '+') | BytesEqual(LoadWord(from), '%')) == 0) {
            std::memcpy(to, from, sizeof(std::uint64_t));
            to += kWord;
            from += kWord;
        }
        while (from < last && *from != '+' && *from != '%') {
            *to++ = *from++;
        }
        if (from == last) {
            break;
        }
        if (*from == '+') {
            *to++ = ' ';
            ++from;
            continue;
        }
        const int high = last - from > 2 ? HexDigit(from[1]) : -1;
        const int low = last - from > 2 ? HexDigit(from[2]) : -1;
        if (high < 0 || low < 0) {
            *error = "a field has a bad %-escape";
            return false;
        }
        *to++ = static_cast<char>(high * kHexBase + low);
        from += 3;
    }
    out->resize(static_cast<std::size_t>(to - out->data()));
    return true;
}

}  // namespace

bool ParseJson(const std::string& text, Json::Value* value, std::string* error) {
    // The reader takes a NUL for the end of its input and would read
    // "true<NUL>anything" as true.
    if (text.find('\0') != std::string::npos) {
        *error = "holds a NUL byte";
        return false;
    }
    if (!NestingWithinLimit(text)) {
        *error = "nested deeper than " + std::to_string(kMaxJsonDepth);
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    builder["allowTrailingCommas"] = false;
    builder["allowSingleQuotes"] = false;
    builder["allowSpecialFloats"] = false;
    builder["strictRoot"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["stackLimit"] = kReaderStackLimit;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string why;
    if (!reader->parse(text.data(), text.data() + text.size(), value, &why)) {
        *error = why.empty() ? "not valid JSON" : why;
        while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) {
            error->pop_back();
        }
        return false;
    }
    return true;
}

Json::Value FieldValue(const std::string& text) {
    Json::Value value;
    std::string ignored;
    if (ParseJson(text, &value, &ignored)) {
        return value;
    }
    return Json::Value(text);
}

bool ParseBounded(const std::string& text, std::int64_t min, std::int64_t max,
                  std::int64_t* value) {
    // Digits only, with one leading minus: from_chars takes no blanks or
    // "+", and reading up to the text's own end (not a NUL) takes it whole.
    const std::size_t digitsFrom = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == digitsFrom) {
        return false;
    }
    for (std::size_t i = digitsFrom; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    std::int64_t parsed = 0;
    const char* end = text.data() + text.size();
    const std::from_chars_result result = std::from_chars(text.data(), end, parsed);
    if (result.ec != std::errc() || result.ptr != end || parsed < min || parsed > max) {
        return false;
    }
    *value = parsed;
    return true;
}

bool ParseVersion(const std::string& text, int* version) {
    std::int64_t value = 0;
    if (!ParseBounded(text, 0, INT32_MAX, &value)) {
        return false;
    }
    *version = static_cast<int>(value);
    return true;
}

bool CheckFieldText(const std::string& name, const std::string& value, std::string* problem) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
        *problem = "a field holds a NUL byte";
        return false;
    }
    return true;
}

bool DecodeForm(std::string_view text, Fields* fields, std::string* error) {
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('&', begin);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > begin) {
            std::size_t equals = text.find('=', begin);
            if (equals == std::string_view::npos || equals > end) {
                equals = end;
            }
            std::string name;
            std::string value;
            if (!DecodeComponent(text, begin, equals, &name, error) ||
                (equals < end && !DecodeComponent(text, equals + 1, end, &value, error))) {
                return false;
            }
            fields->emplace_back(std::move(name), std::move(value));
        }
        begin = end + 1;
    }
    return true;
}

}  // namespace orvahost
