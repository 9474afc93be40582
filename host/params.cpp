#include "host/params.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <json/reader.h>

namespace orvahost {

bool ParseJson(const std::string& text, Json::Value* value, std::string* error) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    builder["allowTrailingCommas"] = false;
    builder["allowSingleQuotes"] = false;
    builder["allowSpecialFloats"] = false;
    builder["strictRoot"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string why;
    if (!reader->parse(text.data(), text.data() + text.size(), value, &why)) {
        *error = why.empty() ? "not valid JSON" : why;
        while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) {
            error->pop_back();
        }
        return false;
    }
    return true;
}

bool ParseVersion(const std::string& text, int* version) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > INT32_MAX) {
        return false;
    }
    *version = static_cast<int>(value);
    return true;
}

}  // namespace orvahost
