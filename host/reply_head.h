#pragma once

// The head of an envelope reply, written as text: the serving mode's
// common reply is made without building a header object for it. The text
// is the same, byte for byte, as the general reply path writes for a JSON
// envelope with no headers of its own.

#include <cstddef>
#include <string>

#include "host/http_status.h"

namespace orvahost {

constexpr char kNoStore[] = "no-store";

// Appends the status line and headers, through the blank line, of an
// HTTP/1.1 reply with `status` and a JSON body of `bodyLength` bytes; with
// "Connection: close" unless `keepAlive`. Replies with headers of their own
// (the challenge of a 401, the methods of a 405) take the general path.
void AppendEnvelopeHead(int status, bool keepAlive, std::size_t bodyLength, std::string* out);

}  // namespace orvahost
