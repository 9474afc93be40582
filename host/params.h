#pragma once

/// \file
/// How the host reads what a client names: JSON texts, request fields and
/// bounded numbers. The command line and the HTTP server both read through
/// these, so that the two faces take the same text to the same value.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/value.h>

namespace orvahost {

/// Deepest nesting of arrays and objects the host reads as JSON. Deeper text is
/// refused before the JSON reader sees it, so that the reader never reaches its
/// own stack limit (which it reports by throwing).
constexpr int kMaxJsonDepth = 256;

/// What RFC 8259's grammar makes of a text, taken whole.
struct JsonGrammar {
    /// Whether the text is JSON, and if not, whether only its depth is why.
    enum Verdict { kValid, kInvalid, kTooDeep };
    Verdict verdict = kInvalid;  ///< the finding
    std::size_t at = 0;          ///< the byte offset where the text stops being JSON
};

/// Whether the text is exactly one JSON text as RFC 8259 writes its grammar:
/// any value at the root with blanks (space, tab, CR, LF) around it; numbers
/// without a '+', leading zeros, or a bare '.' or exponent; strings with no
/// raw control character and only the escapes the grammar names. Stricter
/// than the grammar in two ways that keep every text it takes readable
/// without loss: arrays and objects nest at most kMaxJsonDepth deep, and a
/// \\uXXXX escape naming half of a surrogate pair must have its other half right
/// after it. Bytes from 0x80 up in strings are taken as they are (the text's
/// encoding is not this check's business). Reads nothing past the text.
JsonGrammar CheckJsonGrammar(std::string_view text);

/// Parses one complete JSON text: one that CheckJsonGrammar finds valid,
/// with no name twice in an object and every number within a double's range.
/// False with a message otherwise.
bool ParseJson(const std::string& text, Json::Value* value, std::string* error);

/// The value a request field's text stands for: the JSON value when the whole
/// text is one JSON text ParseJson takes, else the text itself as a string.
/// Never fails: every text is some value.
Json::Value FieldValue(const std::string& text);

/// A whole decimal number from min to max, nothing around it.
bool ParseBounded(const std::string& text, std::int64_t min, std::int64_t max, std::int64_t* value);

/// An API version as a request names it: a whole number from 0 to INT32_MAX.
bool ParseVersion(const std::string& text, int* version);

/// Whether a field, as decoded, can be taken whole: a NUL byte would end the
/// text early for any reader that stops at one, so a field holding one is a
/// bad request on every face. False with a message.
bool CheckFieldText(const std::string& name, const std::string& value, std::string* problem);

/// Request fields as (name, value) texts, in the order given.
using Fields = std::vector<std::pair<std::string, std::string>>;

/// Appends the fields of a query string or form body (NAME=VALUE joined by
/// '&', '+' a space, %XX a byte) in order. A piece without '=' is a field with
/// an empty value; empty pieces are skipped. False with a message for a bad
/// %-escape.
bool DecodeForm(std::string_view text, Fields* fields, std::string* error);

}  // namespace orvahost
