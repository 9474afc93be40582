#pragma once

#include <string>

#include <json/value.h>

namespace orvahost {

// Parses one complete JSON text (any type at the root, nothing after it).
// False with a message when the text is not valid JSON.
bool ParseJson(const std::string& text, Json::Value* value, std::string* error);

// An API version as a request names it: a whole number from 0 to INT32_MAX.
bool ParseVersion(const std::string& text, int* version);

}  // namespace orvahost
