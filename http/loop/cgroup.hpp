#pragma once
// Where the process's control groups are, found from /proc/self/cgroup and /proc/self/mountinfo, and
// the files that set its limits: the memory limit and the CPU quota are read from the same place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

/// The process's cgroup in the hierarchy that holds one controller, as the file system shows it.
struct cgroup {
    bool v2 = false;
    /// Its directory and each one above it up to the root of its hierarchy's mount, its own first.
    std::vector<std::string> directories;
};

/// The process's cgroup for `controller` ("memory", "cpu"): in the v1 hierarchy that has it where
/// there is one, else in the v2 one. `root` is where /proc and /sys are found: "" for "/", but in tests.
std::optional<cgroup> find_cgroup(const std::string& root, std::string_view controller);

/// The text of the file at `path`, if it can be read.
std::optional<std::string> read_text(const std::string& path);

/// `text` as a decimal number, trailing spaces and line ends aside.
std::optional<std::uint64_t> number(std::string_view text);

/// `text` cut at each `sep`.
std::vector<std::string_view> split(std::string_view text, char sep);

} // namespace http
