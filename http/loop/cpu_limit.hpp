#pragma once
// How many CPUs the process may use, found once at start from where it runs, with no setting: the
// cores of its affinity mask (taskset, systemd's CPUAffinity=), but no more than the CPU quota of its
// cgroup (a container's CPU limit, systemd's CPUQuota=), which gives time, not cores.

#include <cstddef>
#include <optional>
#include <string_view>

namespace http {

/// The smallest CPU quota on the process's cgroup and each one above it, in CPUs rounded up (v2
/// cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us); none where there is none. `root` is where
/// /proc and /sys are found: "/" but in tests.
std::optional<std::size_t> cpu_quota(std::string_view root = "/");

/// The cores in the process's affinity mask, no more than its CPU quota, at least one.
std::size_t usable_cores(std::string_view root = "/");

} // namespace http
