// Key=value state files: the one reader of their lines, and the lookups,
// listings and rewrites built on it.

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
// lines without '='. The one reader of the format: every lookup, listing
// and rewrite goes through it.
bool ReadKeyLine(std::string_view raw, std::string_view* key, std::string_view* value) {
    const std::string_view body = TrimView(raw, kLineBlanks);
    const std::size_t eq = body.find('=');
    if (body.empty() || body[0] == '#' || eq == std::string_view::npos) {
        return false;
    }
    *key = TrimView(body.substr(0, eq), kLineBlanks);
    *value = ValueAfter(raw, raw.find('='));
    return true;
}

// Calls `take(raw, key, value)` for each key line of `text`, until it
// returns false. `raw` is a view into `text`.
template <typename Take>
void ForEachKeyLine(std::string_view text, Take&& take) {
    ForEachLine(text, [&](std::string_view raw) {
        std::string_view key;
        std::string_view value;
        return !ReadKeyLine(raw, &key, &value) || take(raw, key, value);
    });
}

}  // namespace

bool FindKeyInText(std::string_view text, std::string_view key, std::string_view* value,
                   LineSpan* where) {
    if (key.empty()) {
        return false;
    }
    bool found = false;
    ForEachLine(text, [&](std::string_view raw) {
        // Only a line that starts with the key after its blanks can be the
        // key's line: the reader is spared the others, which it could not
        // give this key.
        const std::size_t first = raw.find_first_not_of(kLineBlanks);
        if (first == std::string_view::npos || raw.compare(first, key.size(), key) != 0) {
            return true;
        }
        std::string_view lineKey;
        std::string_view lineValue;
        if (!ReadKeyLine(raw, &lineKey, &lineValue) || lineKey != key) {
            return true;
        }
        *value = lineValue;
        if (where != nullptr) {
            where->begin = static_cast<std::size_t>(raw.data() - text.data());
            where->end = where->begin + raw.size();
        }
        found = true;
        return false;
    });
    return found;
}

void ForEachKey(std::string_view text,
                const std::function<void(std::string_view, std::string_view)>& take) {
    ForEachKeyLine(text, [&](std::string_view, std::string_view key, std::string_view value) {
        take(key, value);
        return true;
    });
}

bool ReadKey(std::string_view path, std::string_view key, std::string* value) {
    std::string spare;
    std::string_view text;
    std::string_view found;
    if (!ReadFileView(path, &spare, &text) || !FindKeyInText(text, key, &found)) {
        return false;
    }
    value->assign(found);
    return true;
}

std::string FormatKeyLine(std::string_view key, std::string_view value) {
    std::string line(key);
    line += "=\"";
    line.append(value);
    line += '"';
    return line;
}

bool UpdateKey(std::string_view path, const std::string& key, const std::string& value) {
    StateLock lock;
    std::string text;
    if (!lock.held() || !ReadFile(lock.root(), path, &text)) {
        return false;
    }
    std::string_view old;
    LineSpan line;
    if (FindKeyInText(text, key, &old, &line)) {
        text.replace(line.begin, line.end - line.begin, FormatKeyLine(key, value));
    } else {
        if (!text.empty() && text.back() != '\n') {
            text += '\n';
        }
        text += FormatKeyLine(key, value) + "\n";
    }
    return WriteFileAtomic(lock, path, text);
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
