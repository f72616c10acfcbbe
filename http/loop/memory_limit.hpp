#pragma once
// How much memory the process may spend on what its clients make it hold, found once at start from
// where it runs, with no setting: the memory limit of its cgroup where there is one, else the
// machine's physical memory.

#include <cstdint>
#include <string_view>

namespace http {

/// Where the process's memory ends, and what sets that end.
struct memory_limit {
    enum class source { cgroup_v2, cgroup_v1, physical };
    std::uint64_t bytes = 0;
    source from = source::physical;
};

/// The smallest memory limit on the cgroup the process runs in and on each cgroup above it (v2
/// memory.max, v1 memory.limit_in_bytes), or physical memory where that is smaller or there is none.
/// `root` is where /proc and /sys are found: "/" but in tests.
memory_limit find_memory_limit(std::string_view root = "/");

/// What the clients may make the process hold under `limit`: what the process needs for itself is set
/// aside, and of the rest half is left to the kernel's socket buffers, which cgroup v2 charges to the
/// same limit (and which come out of the same memory everywhere).
std::uint64_t memory_budget(memory_limit limit);

} // namespace http
