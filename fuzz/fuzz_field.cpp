// The field rule against a grammar check of its own: a request field's text
// is a JSON value exactly when RFC 8259's grammar takes it whole (within the
// host's depth, surrogate escapes in pairs), and never throws.
//
// The check here is written apart from the host's scan, recursive where that
// one keeps a stack, so that the two do not share a mistake.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <json/json.h>

#include "host/params.h"

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

class Grammar {
public:
    explicit Grammar(std::string_view text) : text_(text) {}

    bool Text() {
        Blanks();
        if (!Value()) {
            return false;
        }
        Blanks();
        return pos_ == text_.size();
    }

    bool TooDeep() const { return tooDeep_; }

private:
    bool More() const { return pos_ < text_.size(); }
    char At() const { return text_[pos_]; }
    bool Take(char c) {
        if (More() && At() == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    void Blanks() {
        while (More() && (At() == ' ' || At() == '\t' || At() == '\n' || At() == '\r')) {
            ++pos_;
        }
    }

    bool Word(std::string_view word) {
        if (text_.compare(pos_, word.size(), word) != 0) {
            return false;
        }
        pos_ += word.size();
        return true;
    }

    bool Value() {
        if (!More()) {
            return false;
        }
        switch (At()) {
            case '{':
                return Nested(&Grammar::Object);
            case '[':
                return Nested(&Grammar::Array);
            case '"':
                return String();
            case 't':
                return Word("true");
            case 'f':
                return Word("false");
            case 'n':
                return Word("null");
            default:
                return Number();
        }
    }

    bool Nested(bool (Grammar::*inside)()) {
        if (depth_ == orvahost::kMaxJsonDepth) {
            tooDeep_ = true;
            return false;
        }
        ++depth_;
        const bool read = (this->*inside)();
        --depth_;
        return read;
    }

    bool Array() {
        ++pos_;
        Blanks();
        if (Take(']')) {
            return true;
        }
        do {
            Blanks();
            if (!Value()) {
                return false;
            }
            Blanks();
        } while (Take(','));
        return Take(']');
    }

    bool Object() {
        ++pos_;
        Blanks();
        if (Take('}')) {
            return true;
        }
        do {
            Blanks();
            if (!More() || At() != '"' || !String()) {
                return false;
            }
            Blanks();
            if (!Take(':')) {
                return false;
            }
            Blanks();
            if (!Value()) {
                return false;
            }
            Blanks();
        } while (Take(','));
        return Take('}');
    }

    // The number grammar as states: 0 start, 1 after '-', 2 a leading zero,
    // 3 in the whole part, 4 after '.', 5 in the fraction, 6 after 'e',
    // 7 after the exponent's sign, 8 in the exponent. Ending in 2, 3, 5 or
    // 8 is a number.
    bool Number() {
        int state = 0;
        for (; More(); ++pos_) {
            const char c = At();
            const bool digit = c >= '0' && c <= '9';
            int next = -1;
            if (state == 0 && c == '-') {
                next = 1;
            } else if ((state == 0 || state == 1) && c == '0') {
                next = 2;
            } else if ((state == 0 || state == 1 || state == 3) && digit) {
                next = 3;
            } else if ((state == 2 || state == 3) && c == '.') {
                next = 4;
            } else if ((state == 4 || state == 5) && digit) {
                next = 5;
            } else if ((state == 2 || state == 3 || state == 5) && (c == 'e' || c == 'E')) {
                next = 6;
            } else if (state == 6 && (c == '+' || c == '-')) {
                next = 7;
            } else if ((state == 6 || state == 7 || state == 8) && digit) {
                next = 8;
            }
            if (next < 0) {
                break;
            }
            state = next;
        }
        return state == 2 || state == 3 || state == 5 || state == 8;
    }

    // Four hex digits as a code unit, or -1.
    long Unit() {
        if (text_.size() - pos_ < 4) {
            return -1;
        }
        const std::string digits(text_.substr(pos_, 4));
        if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return -1;
        }
        pos_ += 4;
        return std::strtol(digits.c_str(), nullptr, 16);
    }

    bool String() {
        ++pos_;
        while (More()) {
            const auto c = static_cast<unsigned char>(At());
            ++pos_;
            if (c == '"') {
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c != '\\') {
                continue;
            }
            if (!More()) {
                return false;
            }
            const char e = At();
            ++pos_;
            if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
                continue;
            }
            if (e != 'u') {
                return false;
            }
            const long unit = Unit();
            if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
                return false;
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (!Word("\\u")) {
                    return false;
                }
                const long low = Unit();
                if (low < 0xDC00 || low > 0xDFFF) {
                    return false;
                }
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    bool tooDeep_ = false;
};

bool IsAscii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Grammar grammar(text);
    const bool valid = grammar.Text();
    const orvahost::JsonGrammar scan = orvahost::CheckJsonGrammar(text);
    Require((scan.verdict == orvahost::JsonGrammar::kValid) == valid);
    Require(scan.verdict != orvahost::JsonGrammar::kTooDeep || grammar.TooDeep());
    Require(scan.at <= text.size());

    // Throws nothing; a value other than the text itself only for JSON.
    const Json::Value value = orvahost::FieldValue(text);
    const bool parsed = !(value.isString() && value.asString() == text);
    Require(!parsed || valid);
    if (parsed) {
        // The values made without the reader are the reader's, to the type.
        Json::Value read;
        std::string why;
        Require(orvahost::ParseJson(text, &read, &why));
        Require(read.type() == value.type() && read == value);
    }
    if (valid && !parsed) {
        // What the reader may still refuse: a name given twice, a number
        // past a double's range.
        Json::Value ignored;
        std::string why;
        Require(!orvahost::ParseJson(text, &ignored, &why));
        Require(why.find("Duplicate key") != std::string::npos ||
                why.find("is not a number") != std::string::npos);
    }
    // What was read is what the text says: written again and read back,
    // the same value (the writer escapes bytes past ASCII in its own way).
    if (parsed && IsAscii(text)) {
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        const std::string again = Json::writeString(writer, value);
        Require(orvahost::CheckJsonGrammar(again).verdict == orvahost::JsonGrammar::kValid);
        Require(orvahost::FieldValue(again) == value);
    }
    return 0;
}
