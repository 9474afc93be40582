// Key=value state files: the one reading of their lines, lookups and rewrites.

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/orvasim.h"
#include "platform/sim_internal.h"

namespace orvasim {
namespace internal {

// ---- key=value files --------------------------------------------------------------------

namespace {

std::string_view TrimView(std::string_view text, std::string_view blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return std::string_view();
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A value that starts with a quote is quoted when the same quote closes it
// and only blanks follow; anything else is taken as written, blanks included,
// so that `key=yes ` reads back with its trailing blank.
std::string_view Unquote(std::string_view value) {
    if (value.empty() || (value[0] != '"' && value[0] != '\'')) {
        return value;
    }
    const std::size_t close = value.rfind(value[0]);
    if (close == 0 || !TrimView(value.substr(close + 1), kLineBlanks).empty()) {
        return value;
    }
    return value.substr(1, close - 1);
}

// The value of a key line whose first '=' is at `eq`. Only the blanks before
// the value were trimmed with the line; the value keeps what follows '=' up
// to the end of the raw line.
std::string_view ValueAfter(std::string_view raw, std::size_t eq) {
    const std::string_view value = raw.substr(eq + 1);
    const std::size_t start = value.find_first_not_of(" \t");
    if (start != std::string_view::npos && (value[start] == '"' || value[start] == '\'')) {
        const std::string_view quoted = value.substr(start);
        const std::string_view unquoted = Unquote(quoted);
        if (unquoted.size() != quoted.size()) {
            return unquoted;
        }
    }
    return value;
}

// One line of a key file (without its newline and the CR before it): its key
// and value, as views into the line. False for blank and comment lines and
// lines without '='. The one reading of the format, for lookups and rewrites.
bool ParseKeyLine(std::string_view raw, std::string_view* key, std::string_view* value) {
    const std::string_view body = TrimView(raw, kLineBlanks);
    const std::size_t eq = body.find('=');
    if (body.empty() || body[0] == '#' || eq == std::string_view::npos) {
        return false;
    }
    *key = TrimView(body.substr(0, eq), kLineBlanks);
    *value = ValueAfter(raw, raw.find('='));
    return true;
}

}  // namespace

std::vector<KeyLine> ParseKeyLines(const std::string& text) {
    std::vector<KeyLine> out;
    ForEachLine(text, [&](std::string_view raw) {
        KeyLine line;
        std::string_view key;
        std::string_view value;
        if (ParseKeyLine(raw, &key, &value)) {
            line.key = key;
            line.value = value;
        }
        line.raw = raw;
        out.push_back(std::move(line));
        return true;
    });
    return out;
}

bool FindKey(const std::vector<KeyLine>& lines, const std::string& key, std::string* value) {
    if (key.empty()) {
        return false;
    }
    for (const KeyLine& line : lines) {
        if (line.key == key) {
            *value = line.value;
            return true;
        }
    }
    return false;
}

bool FindKeyInText(std::string_view text, std::string_view key, std::string_view* value) {
    // A key that no line can have: ParseKeyLine trims keys, cuts them at the
    // first '=' and skips comment lines.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    if (key.empty() || key.find('=') != std::string_view::npos || key[0] == '#' ||
        blank(key.front()) || blank(key.back())) {
        return false;
    }
    // The line of `key` is the one that starts, after blanks, with the key
    // and then blanks and '=': that is checked on the line in place, and only
    // that line is read further.
    const auto blankAt = [&](std::string_view raw, std::size_t at) {
        return at < raw.size() && blank(raw[at]);
    };
    bool found = false;
    ForEachLine(text, [&](std::string_view raw) {
        std::size_t first = 0;
        while (blankAt(raw, first)) {
            ++first;
        }
        if (raw.size() - first <= key.size() || raw.compare(first, key.size(), key) != 0) {
            return true;
        }
        std::size_t eq = first + key.size();
        while (blankAt(raw, eq)) {
            ++eq;
        }
        if (eq == raw.size() || raw[eq] != '=') {
            return true;
        }
        // The key's own line, as ParseKeyLine reads it: its first '=' at eq.
        *value = ValueAfter(raw, eq);
        found = true;
        return false;
    });
    return found;
}

bool ReadKey(const std::string& path, std::string_view key, std::string* value) {
    std::string spare;
    std::string_view text;
    std::string_view found;
    if (!ReadFileView(path, &spare, &text) || !FindKeyInText(text, key, &found)) {
        return false;
    }
    value->assign(found);
    return true;
}

std::string FormatKeyLine(const std::string& key, const std::string& value) {
    return key + "=\"" + value + "\"";
}

bool UpdateKey(const std::string& path, const std::string& key, const std::string& value) {
    StateLock lock;
    if (!lock.held()) {
        return false;
    }
    std::string text;
    if (!ReadFile(path, &text)) {
        return false;
    }
    std::string out;
    bool replaced = false;
    for (const KeyLine& line : ParseKeyLines(text)) {
        if (!replaced && line.key == key) {
            out += FormatKeyLine(key, value);
            replaced = true;
        } else {
            out += line.raw;
        }
        out += '\n';
    }
    if (!replaced) {
        out += FormatKeyLine(key, value) + "\n";
    }
    return WriteFileAtomic(lock, path, out);
}

bool ParseInt(const std::string& text, long long* out, bool allowHex) {
    // strtoll alone would accept leading blanks and a '+'.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) {
        return false;
    }
    const bool hex =
        allowHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text.c_str() + 2 : text.c_str();
    if (hex && !std::isxdigit(static_cast<unsigned char>(*digits))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(digits, &end, hex ? 16 : 10);
    if (errno != 0 || end == digits || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace internal
}  // namespace orvasim
