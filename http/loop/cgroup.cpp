/*
 * Turns the process's cgroup membership into directories that can be read for limits. The
 * membership table gives a path inside a hierarchy, and the mount table says where that hierarchy
 * is visible; joining the two gives the cgroup's own directory and its ancestors up to the mount
 * point. The lookup reads both tables whole, then works on string views into them, so those
 * strings must outlive the parsing. Whatever cannot be read or matched ends as an empty optional,
 * not an error.
 */
#include "http/loop/cgroup.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

namespace http {
namespace {

// A path as /proc/self/mountinfo writes it: space, tab, newline and backslash as octal escapes.
std::string unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape is taken only when three characters follow and all three parse as octal:
        // "\040" gives 32, a space. Anything else is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            int v = 0;
            if (std::from_chars(field.data() + i + 1, field.data() + i + 4, v, 8).ptr ==
                field.data() + i + 4) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The process's cgroup path in the hierarchy that holds `controller`: v1 where a v1 hierarchy has it,
// else the v2 one.
struct membership {
    bool v2 = false;
    std::string path;
};

std::optional<membership> member_of(const std::string& proc_cgroup, std::string_view controller) {
    std::optional<membership> v2;
    for (std::string_view line : split(proc_cgroup, '\n')) {
        // "hierarchy-ID:controller-list:cgroup-path" (cgroups(7)).
        const std::size_t a = line.find(':'), b = a == std::string_view::npos ? a : line.find(':', a + 1);
        // A line without two colons is skipped, among them the empty piece after the final
        // newline. The path is all that follows the second colon, so it may hold colons itself.
        if (b == std::string_view::npos)
            continue;
        const std::string_view controllers = line.substr(a + 1, b - a - 1);
        const std::string_view path = line.substr(b + 1);
        // The v2 entry, such as "0::/app", is only remembered: a later line may still name the
        // controller in a v1 hierarchy, which wins.
        if (line.substr(0, a) == "0" && controllers.empty()) {
            v2 = membership{true, std::string(path)};
            continue;
        }
        for (std::string_view c : split(controllers, ','))
            if (c == controller)
                return membership{false, std::string(path)};
    }
    return v2;
}

// Where the process's cgroup appears in the file system: the mount of its hierarchy whose root holds
// it, and the cgroup's place below that root. A mount of the cgroup itself (a container's view) has
// the cgroup as its root.
std::optional<cgroup> directories(const std::string& mountinfo, const membership& m,
                                  std::string_view controller) {
    for (std::string_view line : split(mountinfo, '\n')) {
        const std::vector<std::string_view> f = split(line, ' ');
        const auto dash = std::find(f.begin(), f.end(), "-");
        // A varying number of optional fields comes before the "-", so type and options are
        // counted from it; four fields from there make dash[3] valid to read.
        if (f.size() < 5 || dash == f.end() || f.end() - dash < 4)
            continue;
        const std::string_view type = dash[1];
        if (m.v2 ? type != "cgroup2" : type != "cgroup")
            continue;
        if (!m.v2) {
            const std::vector<std::string_view> options = split(dash[3], ',');
            if (std::find(options.begin(), options.end(), controller) == options.end())
                continue;
        }
        const std::string mount_root = unescape(f[3]);
        std::string mount_point = unescape(f[4]);
        while (mount_point.size() > 1 && mount_point.ends_with('/'))
            mount_point.pop_back();
        std::string_view rest = m.path;
        // The root must match whole path components: root "/a" holds "/a/b", leaving "/b", but not
        // "/ab".
        if (mount_root != "/") {
            if (!rest.starts_with(mount_root) ||
                (rest.size() > mount_root.size() && rest[mount_root.size()] != '/'))
                continue;
            rest.remove_prefix(mount_root.size());
        }
        // A path of "/" becomes empty here, so the mount point itself is the cgroup's directory.
        while (rest.ends_with('/'))
            rest.remove_suffix(1);
        if (!rest.empty() && !rest.starts_with('/'))
            continue;
        cgroup found{m.v2, {}};
        // Mount point "/m" and rest "/a/b" give "/m/a/b", "/m/a" and "/m". The length test stops
        // the climb at the mount point, so no directory outside the hierarchy is listed.
        for (std::string dir = mount_point + std::string(rest);;) {
            found.directories.push_back(dir);
            const std::size_t slash = dir.rfind('/');
            if (dir.size() <= mount_point.size() || slash == std::string::npos || slash == 0)
                return found;
            dir.resize(slash);
        }
    }
    return std::nullopt;
}

} // namespace

// The whole text must be digits: empty text, "max", "-1" and a value beyond 64 bits all give
// nothing.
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
    // An interrupted read appends zero bytes and is tried again; the loop ends at end of file or
    // on a real error, for which the text read so far is dropped.
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        text.append(chunk, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    ::close(fd);
    if (n < 0)
        return std::nullopt;
    return text;
}

// Empty pieces are kept: "a,,b" gives three and empty text gives one. The pieces point into `text`
// and are valid only as long as its characters are.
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

std::optional<cgroup> find_cgroup(const std::string& root, std::string_view controller) {
    const std::optional<std::string> proc_cgroup = read_text(root + "/proc/self/cgroup");
    const std::optional<std::string> mountinfo = read_text(root + "/proc/self/mountinfo");
    if (!proc_cgroup || !mountinfo)
        return std::nullopt;
    const std::optional<membership> m = member_of(*proc_cgroup, controller);
    if (!m)
        return std::nullopt;
    std::optional<cgroup> found = directories(*mountinfo, *m, controller);
    // The mount table names paths without `root`, so it is put before each one to make them
    // readable by the caller.
    if (found)
        for (std::string& dir : found->directories)
            dir.insert(0, root);
    return found;
}

} // namespace http
