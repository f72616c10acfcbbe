/*
 * Checks how much memory a process may use by giving find_memory_limit the path of a fixture root
 * that holds the case's own /proc and cgroup files, so the host's limits play no part. The cases
 * share the meminfo and mount texts and vary the process's cgroup path and the limit files along
 * it. memory_budget is tested apart, on limits written out by hand, since it needs no files.
 */
#include "http/loop/memory_limit.hpp"

#include "tests/loop/fixture_root.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using http::memory_limit;
using test::fixture_root;
using test::mounts_v2;

constexpr std::uint64_t MiB = 1 << 20;
// 1 << 30 is the largest power of two a 32-bit int holds; a larger unit needs a 64-bit operand in
// the shift.
constexpr std::uint64_t GiB = 1 << 30;

// 8388608 kB times 1024 is the 8 * GiB that cases without a lower limit expect.
const std::string meminfo_8g = "MemTotal:        8388608 kB\nMemFree:         1000000 kB\n";
// The mount roots are /, so a cgroup path is appended whole: /machine/app is looked up at
// /sys/fs/cgroup/memory/machine/app.
const std::string mounts_v1 = "25 1 0:22 / / rw - ext4 /dev/vda rw\n"
                              "31 25 0:27 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
                              "32 25 0:28 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
                              "33 25 0:29 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// Only the memory line names /machine/app; taking the cpu or v2 line instead would miss its limit.
const std::string v1_cgroup = "4:memory:/machine/app\n1:cpu:/\n0::/\n";

struct limit_case {
    const char* name;
    std::map<std::string, std::string> files;
    std::uint64_t bytes;
    // Checked beside bytes because a right number can come from a wrong source. A cgroup limit
    // above physical memory, 16 GiB against 8, counts as physical.
    memory_limit::source from;
};

TEST(MemoryLimit, FromWhereTheProcessRuns) {
    // Limits combine as a minimum along the path: the service's own file says max, its parent
    // 268435456, so 256 MiB holds.
    const limit_case cases[] = {
        {"v2 container: its own cgroup at the mount's root",
         {{"/proc/meminfo", meminfo_8g},
          {"/proc/self/cgroup", "0::/\n"},
          {"/proc/self/mountinfo", mounts_v2},
          {"/sys/fs/cgroup/memory.max", "134217728\n"}},
         128 * MiB,
         memory_limit::source::cgroup_v2},
        {"v2 service: the smaller limit of a parent holds",
         {{"/proc/meminfo", meminfo_8g},
          {"/proc/self/cgroup", "0::/system.slice/greeter.service\n"},
          {"/proc/self/mountinfo", mounts_v2},
          {"/sys/fs/cgroup/system.slice/memory.max", "268435456\n"},
          {"/sys/fs/cgroup/system.slice/greeter.service/memory.max", "max\n"}},
         256 * MiB,
         memory_limit::source::cgroup_v2},
        {"v2 without a limit: physical memory",
         {{"/proc/meminfo", meminfo_8g},
          {"/proc/self/cgroup", "0::/user.slice\n"},
          {"/proc/self/mountinfo", mounts_v2},
          {"/sys/fs/cgroup/user.slice/memory.max", "max\n"}},
         8 * GiB,
         memory_limit::source::physical},
        {"v1 memory hierarchy beside a v2 one",
         {{"/proc/meminfo", meminfo_8g},
          {"/proc/self/cgroup", v1_cgroup},
          {"/proc/self/mountinfo", mounts_v1},
          {"/sys/fs/cgroup/memory/machine/memory.limit_in_bytes", "9223372036854771712\n"},
          {"/sys/fs/cgroup/memory/machine/app/memory.limit_in_bytes", "536870912\n"}},
         512 * MiB,
         memory_limit::source::cgroup_v1},
        {"v1 container: the mount's root is the process's own cgroup",
         {{"/proc/meminfo", meminfo_8g},
          {"/proc/self/cgroup", "4:memory:/libpod_parent/libpod-1f2e\n0::/\n"},
          {"/proc/self/mountinfo",
           "40 25 0:28 /libpod_parent/libpod-1f2e /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
          {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "134217728\n"}},
         128 * MiB,
         memory_limit::source::cgroup_v1},
        {"v1 without a limit: physical memory",
         {{"/proc/meminfo", meminfo_8g},
          {"/proc/self/cgroup", v1_cgroup},
          {"/proc/self/mountinfo", mounts_v1},
          {"/sys/fs/cgroup/memory/machine/app/memory.limit_in_bytes", "9223372036854771712\n"}},
         8 * GiB,
         memory_limit::source::physical},
        {"a limit above physical memory: physical memory",
         {{"/proc/meminfo", meminfo_8g},
          {"/proc/self/cgroup", "0::/\n"},
          {"/proc/self/mountinfo", mounts_v2},
          {"/sys/fs/cgroup/memory.max", "17179869184\n"}},
         8 * GiB,
         memory_limit::source::physical},
        {"no cgroup files at all", {{"/proc/meminfo", meminfo_8g}}, 8 * GiB, memory_limit::source::physical},
        {"a mount point with an escaped space",
         {{"/proc/meminfo", meminfo_8g},
          {"/proc/self/cgroup", "0::/a\n"},
          {"/proc/self/mountinfo", "30 25 0:26 / /cg\\040roups rw - cgroup2 cgroup2 rw\n"},
          {"/cg roups/a/memory.max", "67108864\n"}},
         64 * MiB,
         memory_limit::source::cgroup_v2},
    };
    for (const limit_case& c : cases) {
        const fixture_root root(c.files);
        const memory_limit got = http::find_memory_limit(root.path().string());
        EXPECT_EQ(got.bytes, c.bytes) << c.name;
        EXPECT_EQ(got.from, c.from) << c.name;
    }
}

// The first two values fit half of what is left after 16 MiB: (128 - 16) / 2 is 56, and (8192 -
// 16) / 2 is 4088, which is 4 GiB less 8 MiB. At 16 MiB nothing would be left, so the floor of 4
// MiB shows.
TEST(MemoryLimit, BudgetSetsAsideTheProcessAndTheKernelsShare) {
    EXPECT_EQ(http::memory_budget({128 * MiB, memory_limit::source::cgroup_v2}), 56 * MiB);
    EXPECT_EQ(http::memory_budget({8 * GiB, memory_limit::source::physical}), 4 * GiB - 8 * MiB);
    // A tiny limit still leaves enough to serve ordinary requests.
    EXPECT_EQ(http::memory_budget({16 * MiB, memory_limit::source::cgroup_v1}), 4 * MiB);
}

} // namespace
