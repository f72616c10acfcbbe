#include "http/loop/memory_limit.hpp"

#include "http/loop/cgroup.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace http {
namespace {

// What the process needs for itself whatever its clients do: code, stacks, each loop's buffers, the
// log, the allocator's own slack.
constexpr std::uint64_t set_aside = 16u << 20;
// The least budget, where the limit leaves less: enough to serve ordinary requests on every core.
constexpr std::uint64_t least_budget = 4u << 20;
// cgroup v1 reports "no limit" as the largest page-aligned value of a signed 64-bit counter.
constexpr std::uint64_t unlimited = std::uint64_t{1} << 62;

std::uint64_t physical_memory(const std::string& root) {
    if (const std::optional<std::string> info = read_text(root + "/proc/meminfo")) {
        for (std::string_view line : split(*info, '\n')) {
            if (!line.starts_with("MemTotal:"))
                continue;
            line.remove_prefix(9);
            line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
            line = line.substr(0, line.find(' '));
            if (const std::optional<std::uint64_t> kib = number(line))
                return *kib * 1024;
        }
    }
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
}

} // namespace

memory_limit find_memory_limit(std::string_view root_dir) {
    memory_limit found{0, memory_limit::source::physical};
    try {
        std::string root(root_dir);
        while (root.ends_with('/'))
            root.pop_back(); // "/" is ""
        found.bytes = physical_memory(root);
        if (const std::optional<cgroup> group = find_cgroup(root, "memory")) {
            // The smallest limit on the process's cgroup and each one above it; "max" (v2) has no number.
            std::optional<std::uint64_t> least;
            for (const std::string& dir : group->directories)
                if (const std::optional<std::string> text =
                        read_text(dir + (group->v2 ? "/memory.max" : "/memory.limit_in_bytes")))
                    if (const std::optional<std::uint64_t> n = number(*text); n && *n < unlimited)
                        least = std::min(least.value_or(*n), *n);
            if (least && (found.bytes == 0 || *least < found.bytes))
                found = {*least,
                         group->v2 ? memory_limit::source::cgroup_v2 : memory_limit::source::cgroup_v1};
        }
    } catch (const std::exception&) {
        // Not even the files could be read: physical memory is the limit.
    }
    return found;
}

std::uint64_t memory_budget(memory_limit limit) {
    if (limit.bytes <= set_aside + 2 * least_budget)
        return least_budget;
    return (limit.bytes - set_aside) / 2;
}

} // namespace http
