#pragma once

// The operator's sentence for an error code of a reply, from the one table
// in host/error_codes.txt (generated into error_text.cpp at build time).

namespace orvahost {

// The sentence, or null for a code the table does not hold.
const char* ErrorSentence(int code);

}  // namespace orvahost
