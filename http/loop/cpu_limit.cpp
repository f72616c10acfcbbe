/*
 * Works out how many cores the process can really use: the CPUs its affinity mask allows, lowered
 * to its cgroup's CPU quota where one is set. A quota on any ancestor binds too, so each directory
 * that the cgroup lookup returns is read and the smallest result kept.
 */
#include "http/loop/cpu_limit.hpp"

#include "http/loop/cgroup.hpp"

#include <algorithm>
#include <sched.h>
#include <string>
#include <thread>

namespace http {

std::optional<std::size_t> cpu_quota(std::string_view root_dir) {
    std::optional<std::size_t> least;
    try {
        std::string root(root_dir);
        // Paths are built as root + "/proc/...", so trailing slashes are dropped first.
        while (root.ends_with('/'))
            root.pop_back(); // "/" is ""
        const std::optional<cgroup> group = find_cgroup(root, "cpu");
        if (!group)
            return std::nullopt;
        for (const std::string& dir : group->directories) {
            std::optional<std::uint64_t> quota, period;
            if (group->v2) {
                // "QUOTA PERIOD", or "max PERIOD" where there is none.
                if (const std::optional<std::string> text = read_text(dir + "/cpu.max")) {
                    const std::vector<std::string_view> f = split(*text, ' ');
                    // "max 100000" also splits in two, but "max" is no number, so that level sets
                    // no limit.
                    if (f.size() == 2) {
                        quota = number(f[0]);
                        period = number(f[1]);
                    }
                }
            } else {
                // -1 where there is none, which is no number here.
                if (const std::optional<std::string> text = read_text(dir + "/cpu.cfs_quota_us"))
                    quota = number(*text);
                if (const std::optional<std::string> text = read_text(dir + "/cpu.cfs_period_us"))
                    period = number(*text);
            }
            if (quota && period && *quota > 0 && *period > 0) {
                // Rounded up: a quota of 150000 in a period of 100000 gives 2, and 50000 gives 1.
                const std::size_t cpus = static_cast<std::size_t>((*quota + *period - 1) / *period);
                least = std::min(least.value_or(cpus), cpus);
            }
        }
    } catch (const std::exception&) {
        // The files could not be read: no quota is known.
    }
    return least;
}

std::size_t usable_cores(std::string_view root) {
    // hardware_concurrency() may return 0 when the count is unknown; this value stays if the
    // affinity call fails.
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        cores = static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    if (const std::optional<std::size_t> quota = cpu_quota(root))
        cores = std::min(cores, std::max<std::size_t>(1, *quota));
    return cores;
}

} // namespace http
