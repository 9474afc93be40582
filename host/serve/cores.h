#pragma once

// How many cores the process may use: the CPUs its affinity allows, fewer
// when its cgroup's CPU quota (cgroup v2 cpu.max) gives it less time than
// that. The serving core's threads are sized from it.

#include <optional>
#include <string_view>

namespace orvahost {
namespace serve {

// The cores a cpu.max text ("QUOTA PERIOD", or "max PERIOD") grants,
// rounded up; nothing when it sets no limit or cannot be read.
std::optional<unsigned> CoresOfQuota(std::string_view cpuMax);

// The path of the process's cgroup (v2) from the text of /proc/self/cgroup
// ("0::/PATH"); nothing when it has no v2 entry.
std::optional<std::string_view> CgroupPath(std::string_view procSelfCgroup);

// The cores the affinity allows, fewer when the quota grants fewer; at
// least 1 whatever the quota.
unsigned CoresWithin(unsigned affinityCores, std::optional<unsigned> quotaCores);

// At least 1.
unsigned AllowedCores();

}  // namespace serve
}  // namespace orvahost
