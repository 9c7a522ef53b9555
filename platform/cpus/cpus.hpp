#pragma once
// How many CPUs this process may keep busy: the cores its affinity mask allows, fewer when
// its cgroup's CPU quota allows less time than that.

#include <optional>
#include <string_view>

namespace cpus {

// At least 1.
unsigned Available();

// The CPUs a cgroup v2 "cpu.max" line ("max 100000", "150000 100000") allows, rounded up;
// nullopt when it sets no limit or cannot be read.
std::optional<unsigned> FromCpuMax(std::string_view line);

// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1: no limit).
std::optional<unsigned> FromQuota(std::string_view quota, std::string_view period);

}  // namespace cpus
