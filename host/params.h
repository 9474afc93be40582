#pragma once

#include <string>

#include <json/value.h>

namespace orvahost {

// Parses one complete JSON text (any type at the root, nothing after it).
// False with a message when the text is not valid JSON.
bool ParseJson(const std::string& text, Json::Value* value, std::string* error);

}  // namespace orvahost
