// Line-list state files: the volume table and the service map.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/orvasim.h"
#include "platform/sim_internal.h"

namespace orvasim {
namespace internal {

// ---- line lists -----------------------------------------------------------------------------

bool SplitWordLine(const std::string& raw, WordLine* out) {
    const std::string body = Trim(raw, kLineBlanks);
    if (body.empty() || body[0] == '#') {
        return false;
    }
    // Only the first blank splits: "/volume1 4" gives "/volume1" and "4", and blanks further
    // inside the rest stay in the second part.
    std::size_t gap = body.find_first_of(" \t");
    if (gap == std::string::npos) {
        *out = WordLine(body, std::string());
    } else {
        *out = WordLine(body.substr(0, gap), Trim(body.substr(gap), kLineBlanks));
    }
    return true;
}

bool ReadWordLines(std::string_view path, std::vector<WordLine>* lines) {
    std::string text;
    if (!ReadFile(path, &text)) {
        return false;
    }
    // Cleared only once the file has been read, so a failed read leaves the caller's list as it
    // was.
    lines->clear();
    for (const std::string& raw : SplitLines(text)) {
        WordLine line;
        if (SplitWordLine(raw, &line)) {
            lines->push_back(std::move(line));
        }
    }
    return true;
}

// One malformed line fails the whole table, and the entries before it are already in `volumes` by
// then: use the list only after true.
bool ReadVolumes(std::vector<Volume>* volumes) {
    std::vector<WordLine> lines;
    if (!ReadWordLines(kVolumesFile, &lines)) {
        return false;
    }
    volumes->clear();
    for (const WordLine& line : lines) {
        long long flags = 0;
        // ParseInt refuses the empty text of a line with a path alone, takes "0x4" as 4, and lets
        // "-1" through, hence the sign check.
        if (line.first[0] != '/' || !ParseInt(line.second, &flags, true) || flags < 0 ||
            flags > static_cast<long long>(UINT32_MAX)) {
            return false;
        }
        volumes->push_back(Volume{line.first, static_cast<unsigned long>(flags)});
    }
    return true;
}

}  // namespace internal
}  // namespace orvasim
