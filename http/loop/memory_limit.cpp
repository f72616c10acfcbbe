#include "http/loop/memory_limit.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace http {
namespace {

// What the process needs for itself whatever its clients do: code, stacks, each loop's buffers, the
// log, the allocator's own slack.
constexpr std::uint64_t set_aside = 16u << 20;
// The least budget, where the limit leaves less: enough to serve ordinary requests on every core.
constexpr std::uint64_t least_budget = 4u << 20;
// cgroup v1 reports "no limit" as the largest page-aligned value of a signed 64-bit counter.
constexpr std::uint64_t unlimited = std::uint64_t{1} << 62;

std::optional<std::uint64_t> number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return n;
}

std::optional<std::string> read_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        text.append(chunk, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    ::close(fd);
    if (n < 0)
        return std::nullopt;
    return text;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find(sep, at);
        parts.push_back(text.substr(at, end - at));
        if (end == std::string_view::npos)
            return parts;
        at = end + 1;
    }
}

// A path as /proc/self/mountinfo writes it: space, tab, newline and backslash as octal escapes.
std::string unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            int v = 0;
            if (std::from_chars(field.data() + i + 1, field.data() + i + 4, v, 8).ptr == field.data() + i + 4) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The process's cgroup in the hierarchy that holds the memory controller: v1 where a v1 hierarchy
// has it, else the v2 one.
struct membership {
    bool v2 = false;
    std::string path;
};

std::optional<membership> memory_cgroup(const std::string& proc_cgroup) {
    std::optional<membership> v2;
    for (std::string_view line : split(proc_cgroup, '\n')) {
        // "hierarchy-ID:controller-list:cgroup-path" (cgroups(7)).
        const std::size_t a = line.find(':'), b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos)
            continue;
        const std::string_view controllers = line.substr(a + 1, b - a - 1);
        const std::string_view path = line.substr(b + 1);
        if (line.substr(0, a) == "0" && controllers.empty()) {
            v2 = membership{true, std::string(path)};
            continue;
        }
        for (std::string_view c : split(controllers, ','))
            if (c == "memory")
                return membership{false, std::string(path)};
    }
    return v2;
}

// Where the process's cgroup appears in the file system: the mount of its hierarchy whose root holds
// it, and the cgroup's place below that root. A mount of the cgroup itself (a container's view) has
// the cgroup as its root.
std::optional<std::string> cgroup_directory(const std::string& mountinfo, const membership& m, std::string& top) {
    for (std::string_view line : split(mountinfo, '\n')) {
        const std::vector<std::string_view> f = split(line, ' ');
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || dash == f.end() || f.end() - dash < 4)
            continue;
        const std::string_view type = dash[1];
        if (m.v2 ? type != "cgroup2" : type != "cgroup")
            continue;
        if (!m.v2) {
            const std::vector<std::string_view> options = split(dash[3], ',');
            if (std::find(options.begin(), options.end(), "memory") == options.end())
                continue;
        }
        const std::string mount_root = unescape(f[3]);
        std::string mount_point = unescape(f[4]);
        while (mount_point.size() > 1 && mount_point.ends_with('/'))
            mount_point.pop_back();
        std::string_view rest = m.path;
        if (mount_root != "/") {
            if (!rest.starts_with(mount_root) || (rest.size() > mount_root.size() && rest[mount_root.size()] != '/'))
                continue;
            rest.remove_prefix(mount_root.size());
        }
        while (rest.ends_with('/'))
            rest.remove_suffix(1);
        if (!rest.empty() && !rest.starts_with('/'))
            continue;
        top = mount_point;
        return mount_point + std::string(rest);
    }
    return std::nullopt;
}

// The smallest limit on `dir` and each directory above it up to `top`, as the process sees them
// under `root`.
std::optional<std::uint64_t> smallest_limit(const std::string& root, std::string dir, const std::string& top, bool v2) {
    std::optional<std::uint64_t> least;
    for (;;) {
        if (const std::optional<std::string> text = read_text(root + dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"))) {
            // "max" (v2) has no number: no limit at this level.
            if (const std::optional<std::uint64_t> n = number(*text); n && *n < unlimited)
                least = std::min(least.value_or(*n), *n);
        }
        const std::size_t slash = dir.rfind('/');
        if (dir.size() <= top.size() || slash == std::string::npos || slash == 0)
            return least;
        dir.resize(slash);
    }
}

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
        const std::optional<std::string> proc_cgroup = read_text(root + "/proc/self/cgroup");
        const std::optional<std::string> mountinfo = read_text(root + "/proc/self/mountinfo");
        if (!proc_cgroup || !mountinfo)
            return found;
        const std::optional<membership> m = memory_cgroup(*proc_cgroup);
        if (!m)
            return found;
        std::string top;
        const std::optional<std::string> dir = cgroup_directory(*mountinfo, *m, top);
        if (!dir)
            return found;
        const std::optional<std::uint64_t> limit = smallest_limit(root, *dir, top, m->v2);
        if (limit && (found.bytes == 0 || *limit < found.bytes))
            found = {*limit, m->v2 ? memory_limit::source::cgroup_v2 : memory_limit::source::cgroup_v1};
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
