#pragma once

// The operator's sentence for an error code of a reply, from the one table
// in host/error_codes.txt (generated into error_text.cpp at build time).

#include <string_view>

namespace orvahost {

// The sentence for `code` as API `api` answered it: the API's own row, else
// the host's or any module's; null for a code the table does not hold for
// that API (a module's own code).
const char* ErrorSentence(int code, std::string_view api);

}  // namespace orvahost
