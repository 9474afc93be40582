/*
 * Works out a core count by taking the CPU affinity mask and lowering it to the cgroup's CPU
 * quota, when one can be read. AllowedCores() reads the two system files and hands their text to
 * the parsers, which touch no file themselves. Whatever is absent or malformed on the quota's side
 * becomes an empty optional, which leaves the affinity count as it is.
 */
#include "host/serve/cores.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace orvahost {
namespace serve {

namespace {

constexpr char kCgroupRoot[] = "/sys/fs/cgroup";

// The whole text must be digits: "max", an empty text or trailing characters give nothing.
std::optional<unsigned long long> Number(std::string_view text) {
    unsigned long long value = 0;
    const auto end = text.data() + text.size();
    const std::from_chars_result got = std::from_chars(text.data(), end, value);
    if (got.ec != std::errc() || got.ptr != end) {
        return std::nullopt;
    }
    return value;
}

// A file that cannot be opened gives an empty text, which both parsers turn into nothing.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned AffinityCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

std::optional<unsigned> CoresOfQuota(std::string_view cpuMax) {
    while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) {
        cpuMax.remove_suffix(1);
    }
    const std::size_t blank = cpuMax.find(' ');
    if (blank == std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<unsigned long long> quota = Number(cpuMax.substr(0, blank));
    const std::optional<unsigned long long> period = Number(cpuMax.substr(blank + 1));
    if (!quota || !period || *quota == 0 || *period == 0) {
        return std::nullopt;
    }
    // Adding the period less one rounds up: "150000 100000" gives 249999 / 100000, so 2.
    return static_cast<unsigned>((*quota + *period - 1) / *period);
}

std::optional<std::string_view> CgroupPath(std::string_view procSelfCgroup) {
    constexpr std::string_view kUnified = "0::";
    std::size_t line = 0;
    while (line < procSelfCgroup.size()) {
        std::size_t end = procSelfCgroup.find('\n', line);
        if (end == std::string_view::npos) {
            end = procSelfCgroup.size();
        }
        const std::string_view entry = procSelfCgroup.substr(line, end - line);
        if (entry.substr(0, kUnified.size()) == kUnified && entry.size() > kUnified.size()) {
            // A view into the caller's text, which must outlive it.
            return entry.substr(kUnified.size());
        }
        line = end + 1;
    }
    return std::nullopt;
}

unsigned CoresWithin(unsigned affinityCores, std::optional<unsigned> quotaCores) {
    return quotaCores ? std::min(affinityCores, std::max(1u, *quotaCores)) : affinityCores;
}

unsigned AllowedCores() {
    std::optional<unsigned> quota;
    // Named, not a temporary, because the path found points into it.
    const std::string groups = ReadText("/proc/self/cgroup");
    if (const std::optional<std::string_view> path = CgroupPath(groups)) {
        // The root's "/" is dropped, as "/cpu.max" brings its own slash.
        const std::string group = std::string(*path) == "/" ? "" : std::string(*path);
        quota = CoresOfQuota(ReadText(kCgroupRoot + group + "/cpu.max"));
    }
    return CoresWithin(AffinityCores(), quota);
}

}  // namespace serve
}  // namespace orvahost
