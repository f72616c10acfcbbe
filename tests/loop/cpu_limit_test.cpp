/*
 * Checks the CPU count drawn from cgroup quotas and from the scheduler's affinity mask. Each case
 * writes its cgroup and mountinfo text into a temporary tree, whose path is passed as the root to
 * read under, so the machine's own cgroup files do not decide the result. The mask does come from
 * the real machine, so the second test computes its expectations from it.
 */
#include "http/loop/cpu_limit.hpp"

#include "tests/loop/fixture_root.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sched.h>
#include <string>

namespace {

using test::fixture_root;
using test::mounts_v2;

const std::string mounts_v1 =
    "25 1 0:22 / / rw - ext4 /dev/vda rw\n"
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
// The process has both a v1 cpu line and a v2 line, "0::/". The quota has to come from the cpu
// line, whose path is appended to the cpu,cpuacct mount above.
const std::string v1_cgroup = "5:cpu,cpuacct:/kubepods/pod1/c1\n4:memory:/kubepods/pod1/c1\n0::/\n";

struct quota_case {
    const char* name;
    std::map<std::string, std::string> files;
    // Quota divided by period, rounded up: 150000 / 100000 is 1.5, so 2. Empty where no quota
    // applies, which is distinct from a count of zero.
    std::optional<std::size_t> cpus;
};

TEST(CpuLimit, QuotaFromWhereTheProcessRuns) {
    const quota_case cases[] = {
        {"v2: half a CPU is one",
         {{"/proc/self/cgroup", "0::/\n"},
          {"/proc/self/mountinfo", mounts_v2},
          {"/sys/fs/cgroup/cpu.max", "50000 100000\n"}},
         1},
        {"v2: a parent's smaller quota holds",
         {{"/proc/self/cgroup", "0::/system.slice/greeter.service\n"},
          {"/proc/self/mountinfo", mounts_v2},
          {"/sys/fs/cgroup/system.slice/cpu.max", "150000 100000\n"},
          {"/sys/fs/cgroup/system.slice/greeter.service/cpu.max", "400000 100000\n"}},
         2},
        {"v2: max is no quota",
         {{"/proc/self/cgroup", "0::/user.slice\n"},
          {"/proc/self/mountinfo", mounts_v2},
          {"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v1 with a quota, beside a v2 hierarchy",
         {{"/proc/self/cgroup", v1_cgroup},
          {"/proc/self/mountinfo", mounts_v1},
          {"/sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_quota_us", "250000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1 without a quota",
         {{"/proc/self/cgroup", v1_cgroup},
          {"/proc/self/mountinfo", mounts_v1},
          {"/sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"no cgroup files at all", {}, std::nullopt},
    };
    for (const quota_case& c : cases) {
        // Built anew for each case and removed at the end of the iteration, so no file of one case
        // is seen by the next.
        const fixture_root root(c.files);
        EXPECT_EQ(http::cpu_quota(root.path().string()), c.cpus) << c.name;
    }
}

// The loops follow the affinity mask where the quota is larger, and the quota where it is smaller.
TEST(CpuLimit, CoresAreTheMaskCutToTheQuota) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failure ends the test here, since the expectations below would otherwise rest on an empty
    // mask.
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    const std::size_t mask = static_cast<std::size_t>(CPU_COUNT(&set));
    const auto with_quota = [](const std::string& cpu_max) {
        return fixture_root({{"/proc/self/cgroup", "0::/\n"},
                             {"/proc/self/mountinfo", mounts_v2},
                             {"/sys/fs/cgroup/cpu.max", cpu_max}});
    };
    // A quota of one CPU more than the mask has, whatever the machine.
    const std::string beyond_the_mask = std::to_string((mask + 1) * 100000) + " 100000\n";
    // The temporary root lives until the end of the full expression, so its files are still there
    // while usable_cores reads them.
    EXPECT_EQ(http::usable_cores(with_quota(beyond_the_mask).path().string()), mask);
    EXPECT_EQ(http::usable_cores(with_quota("50000 100000\n").path().string()), 1u);
    EXPECT_EQ(http::usable_cores(with_quota("max 100000\n").path().string()), mask);
}

} // namespace
