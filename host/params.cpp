#include "host/params.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include <json/reader.h>

#include "host/byte_scan.h"
#include "host/thread_owned.h"

namespace orvahost {

namespace {

// The reader counts every value on its way down, not only containers; a
// limit well above ours keeps it from ever throwing on text we let through.
constexpr int kReaderStackLimit = 4 * kMaxJsonDepth;
constexpr int kHexBase = 16;
constexpr unsigned kHighSurrogateFirst = 0xD800;
constexpr unsigned kLowSurrogateFirst = 0xDC00;
constexpr unsigned kLowSurrogateLast = 0xDFFF;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr std::size_t kUnicodeEscapeDigits = 4;

// Each byte's value as a hex digit, -1 for the rest: looked up, not
// branched on, since the digits of escapes in a text mix numbers and
// letters in no order a branch predictor could learn.
struct HexDigits {
    signed char value[256];
    constexpr HexDigits() : value() {
        for (int c = 0; c < 256; ++c) {
            value[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
                       : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                              : static_cast<signed char>(-1);
        }
    }
};
constexpr HexDigits kHexDigits;

int HexDigit(char c) {
    return kHexDigits.value[static_cast<unsigned char>(c)];
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether a JSON text can begin with this byte: the test that sends most
// field texts (names, words) to be strings before any scan.
bool CanStartJson(char c) {
    switch (c) {
        case '{':
        case '[':
        case '"':
        case '-':
        case 't':
        case 'f':
        case 'n':
            return true;
        default:
            return IsDigit(c) || IsBlank(c);
    }
}

// One pass over the text, a value at a time; containers open are kept on a
// stack of their closing brackets, so that no text makes the scan recurse.
class GrammarScan {
public:
    explicit GrammarScan(std::string_view text) : text_(text) {}

    JsonGrammar Run() {
        SkipBlanks();
        while (true) {
            const Step step = Value();
            if (step == kFailed) {
                return Verdict();
            }
            if (step == kOpened) {
                continue;
            }
            // After a value: close what ends here, or go on to the next
            // element of the innermost container.
            while (true) {
                SkipBlanks();
                if (depth_ == 0) {
                    return at_ == text_.size() ? JsonGrammar{JsonGrammar::kValid, at_} : Verdict();
                }
                if (at_ == text_.size()) {
                    return Verdict();
                }
                if (text_[at_] == closers_[depth_ - 1]) {
                    ++at_;
                    --depth_;
                    continue;
                }
                if (text_[at_] != ',') {
                    return Verdict();
                }
                ++at_;
                SkipBlanks();
                if (closers_[depth_ - 1] == '}' && !Member()) {
                    return Verdict();
                }
                break;
            }
        }
    }

private:
    // What reading at a value did: failed, read a whole value, or opened a
    // container whose first element comes next.
    enum Step { kFailed, kDone, kOpened };

    JsonGrammar Verdict() const {
        return {tooDeep_ ? JsonGrammar::kTooDeep : JsonGrammar::kInvalid, at_};
    }

    char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    void SkipBlanks() {
        while (at_ < text_.size() && IsBlank(text_[at_])) {
            ++at_;
        }
    }

    bool Literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    static Step Done(bool read) { return read ? kDone : kFailed; }

    Step Value() {
        switch (Peek()) {
            case '{':
            case '[':
                return Open();
            case '"':
                return Done(String());
            case 't':
                return Done(Literal("true"));
            case 'f':
                return Done(Literal("false"));
            case 'n':
                return Done(Literal("null"));
            default:
                return Done(Number());
        }
    }

    // An empty container is closed at once and is the value read; another
    // is left open at its first element (past its first member's name).
    Step Open() {
        const char closer = text_[at_] == '{' ? '}' : ']';
        if (depth_ == kMaxJsonDepth) {
            tooDeep_ = true;
            return kFailed;
        }
        ++at_;
        closers_[depth_++] = closer;
        SkipBlanks();
        if (Peek() == closer) {
            ++at_;
            --depth_;
            return kDone;
        }
        if (closer == '}' && !Member()) {
            return kFailed;
        }
        return kOpened;
    }

    // A member's name and colon, leaving the scan at its value.
    bool Member() {
        if (Peek() != '"' || !String()) {
            return false;
        }
        SkipBlanks();
        if (Peek() != ':') {
            return false;
        }
        ++at_;
        SkipBlanks();
        return true;
    }

    bool Digits() {
        const std::size_t from = at_;
        while (IsDigit(Peek())) {
            ++at_;
        }
        return at_ > from;
    }

    bool Number() {
        if (Peek() == '-') {
            ++at_;
        }
        if (Peek() == '0') {
            ++at_;
        } else if (!Digits()) {
            return false;
        }
        if (Peek() == '.') {
            ++at_;
            if (!Digits()) {
                return false;
            }
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++at_;
            if (Peek() == '+' || Peek() == '-') {
                ++at_;
            }
            if (!Digits()) {
                return false;
            }
        }
        return true;
    }

    // Four hex digits after "\u", as a number; false when they are not.
    bool UnicodeEscape(unsigned* unit) {
        if (text_.size() - at_ < kUnicodeEscapeDigits) {
            return false;
        }
        *unit = 0;
        for (std::size_t i = 0; i < kUnicodeEscapeDigits; ++i) {
            const int digit = HexDigit(text_[at_ + i]);
            if (digit < 0) {
                return false;
            }
            *unit = *unit * kHexBase + static_cast<unsigned>(digit);
        }
        at_ += kUnicodeEscapeDigits;
        return true;
    }

    bool Escape() {
        switch (Peek()) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                ++at_;
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        ++at_;
        unsigned unit = 0;
        if (!UnicodeEscape(&unit)) {
            return false;
        }
        if (unit < kHighSurrogateFirst || unit > kLowSurrogateLast) {
            return true;
        }
        if (unit >= kLowSurrogateFirst || !Literal("\\u")) {
            return false;
        }
        return UnicodeEscape(&unit) && unit >= kLowSurrogateFirst && unit <= kLowSurrogateLast;
    }

    bool String() {
        ++at_;  // the opening quote
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '"') {
                ++at_;
                return true;
            }
            if (static_cast<unsigned char>(c) < kFirstPrintable) {
                return false;
            }
            ++at_;
            if (c == '\\' && !Escape()) {
                return false;
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    int depth_ = 0;
    bool tooDeep_ = false;
    char closers_[kMaxJsonDepth] = {};
};

// The reader takes only what the grammar scan has passed: it is left to
// build the value, refuse a name given twice and a number out of range.
// Made once per thread, since making one costs more than most fields'
// parsing.
Json::CharReader& ThreadReader() {
    auto& reader = ThreadOwned<std::unique_ptr<Json::CharReader>>::Get();
    if (!reader) {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = false;
        builder["allowTrailingCommas"] = false;
        builder["allowSingleQuotes"] = false;
        builder["allowSpecialFloats"] = false;
        builder["strictRoot"] = false;
        builder["failIfExtra"] = true;
        builder["rejectDupKeys"] = true;
        builder["stackLimit"] = kReaderStackLimit;
        reader.reset(builder.newCharReader());
    }
    return *reader;
}

// Copies the bytes from `from` up to the first '%' or `last` to `to`, each
// '+' made a space; returns how many. Eight at a time: a block is written
// whole, then only its bytes before a '%' are counted as written.
std::size_t CopyUpToPercent(const char* from, const char* last, char* to) {
    constexpr std::uint64_t kPlusToSpace = '+' ^ ' ';
    std::size_t n = 0;
    while (last - (from + n) >= kWordBytes) {
        const std::uint64_t word = LoadWord(from + n);
        const std::uint64_t pluses = BytesEqual(word, '+');
        StoreWord(word ^ ((pluses >> 7) * kPlusToSpace), to + n);
        const std::uint64_t percents = BytesEqual(word, '%');
        if (percents != 0) {
            return n + FirstMarked(percents);
        }
        n += kWordBytes;
    }
    for (; from + n < last && from[n] != '%'; ++n) {
        to[n] = from[n] == '+' ? ' ' : from[n];
    }
    return n;
}

bool DecodeComponent(std::string_view text, std::size_t begin, std::size_t end, std::string* out,
                     std::string* error) {
    // Decoded, a component is never longer than as sent, so it is written in
    // room made once, and a block written ahead of where the decoded text
    // has reached stays inside that room.
    out->resize(end - begin);
    char* to = &(*out)[0];
    const char* from = text.data() + begin;
    const char* const last = text.data() + end;
    while (true) {
        const std::size_t plain = CopyUpToPercent(from, last, to);
        from += plain;
        to += plain;
        if (from == last) {
            break;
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

// What the reader makes of a text the grammar has passed; false with its
// message when it refuses one (a name given twice, a number out of range).
bool ReadChecked(const std::string& text, Json::Value* value, std::string* error) {
    std::string why;
    if (!ThreadReader().parse(text.data(), text.data() + text.size(), value, &why)) {
        *error = why.empty() ? "not valid JSON" : why;
        while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) {
            error->pop_back();
        }
        return false;
    }
    return true;
}

// The values most fields hold, made as the reader would make them but
// without it: the literals, a string with no escape, a whole number a 64-bit
// integer holds (signed when it fits, as the reader prefers), any other
// number as a double. False, with nothing made, for the rest, which is the
// reader's. Takes only a text the grammar has passed.
bool SimpleValue(std::string_view text, Json::Value* value) {
    if (text == "true" || text == "false") {
        *value = Json::Value(text == "true");
        return true;
    }
    if (text == "null") {
        *value = Json::Value();
        return true;
    }
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        const std::string_view inside = text.substr(1, text.size() - 2);
        if (inside.find('\\') != std::string_view::npos) {
            return false;
        }
        *value = Json::Value(inside.data(), inside.data() + inside.size());
        return true;
    }
    if (text.find_first_not_of("-0123456789.eE+") != std::string_view::npos) {
        return false;
    }
    const char* end = text.data() + text.size();
    if (text.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t whole = 0;
        if (const auto read = std::from_chars(text.data(), end, whole);
            read.ec == std::errc() && read.ptr == end) {
            *value = Json::Value(static_cast<Json::Int64>(whole));
            return true;
        }
        std::uint64_t large = 0;
        if (const auto read = std::from_chars(text.data(), end, large);
            text.front() != '-' && read.ec == std::errc() && read.ptr == end) {
            *value = Json::Value(static_cast<Json::UInt64>(large));
            return true;
        }
    }
    // Correctly rounded, as the reader's stream is; a number past a
    // double's range either way is left to the reader, whose handling of it
    // is its own.
    double real = 0;
    const auto read = std::from_chars(text.data(), end, real);
    if (read.ec != std::errc() || read.ptr != end) {
        return false;
    }
    *value = Json::Value(real);
    return true;
}

}  // namespace

JsonGrammar CheckJsonGrammar(std::string_view text) {
    return GrammarScan(text).Run();
}

bool ParseJson(const std::string& text, Json::Value* value, std::string* error) {
    const JsonGrammar grammar = CheckJsonGrammar(text);
    if (grammar.verdict == JsonGrammar::kTooDeep) {
        *error = "nested deeper than " + std::to_string(kMaxJsonDepth);
        return false;
    }
    if (grammar.verdict != JsonGrammar::kValid) {
        *error = grammar.at < text.size() && text[grammar.at] == '\0'
                     ? "holds a NUL byte"
                     : "not valid JSON at byte offset " + std::to_string(grammar.at);
        return false;
    }
    return ReadChecked(text, value, error);
}

Json::Value FieldValue(const std::string& text) {
    if (text.empty() || !CanStartJson(text[0]) ||
        CheckJsonGrammar(text).verdict != JsonGrammar::kValid) {
        return Json::Value(text);
    }
    Json::Value value;
    std::string ignored;
    if (SimpleValue(text, &value) || ReadChecked(text, &value, &ignored)) {
        return value;
    }
    return Json::Value(text);
}

bool ParseBounded(const std::string& text, std::int64_t min, std::int64_t max,
                  std::int64_t* value) {
    // Digits only, with one leading minus: from_chars takes no blanks or
    // "+", and reading up to the text's own end (not a NUL) takes it whole.
    const std::size_t digitsFrom = !text.empty() && text[0] == '-' ? 1 : 0;
    // Catches both the empty text and a lone minus.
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
    // A number too large for 64 bits sets ec, so it is refused and never wraps into the range. The
    // caller's value is written only on success.
    if (result.ec != std::errc() || result.ptr != end || parsed < min || parsed > max) {
        return false;
    }
    *value = parsed;
    return true;
}

bool ParseVersion(const std::string& text, int* version) {
    std::int64_t value = 0;
    // The upper bound makes the narrowing to int below lossless.
    if (!ParseBounded(text, 0, INT32_MAX, &value)) {
        return false;
    }
    *version = static_cast<int>(value);
    return true;
}

// DecodeForm turns %00 into a NUL byte without complaint, so this has to run on the decoded name
// and value.
bool CheckFieldText(const std::string& name, const std::string& value, std::string* problem) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
        *problem = "a field holds a NUL byte";
        return false;
    }
    return true;
}

bool DecodeForm(std::string_view text, Fields* fields, std::string* error) {
    // Room for every piece at once, instead of the vector's growth moving
    // the fields decoded so far. The pieces are counted a separator at a
    // time, not a byte at a time: a long field has few.
    std::size_t pieces = 1;
    for (std::size_t at = text.find('&'); at != std::string_view::npos;
         at = text.find('&', at + 1)) {
        ++pieces;
    }
    fields->reserve(fields->size() + pieces);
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
