#pragma once
// A file tree standing in for the root of a machine, for what the loops read of it at start:
// /proc/self/cgroup, /proc/self/mountinfo, /proc/meminfo and the cgroup files, written from a map of
// path to text.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace test {

class fixture_root {
public:
    explicit fixture_root(const std::map<std::string, std::string>& files) {
        namespace fs = std::filesystem;
        std::string tmpl = (fs::temp_directory_path() / "fixture-root-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        for (const auto& [path, text] : files) {
            const fs::path p = dir_ / fs::path(path).relative_path();
            fs::create_directories(p.parent_path());
            std::ofstream(p) << text;
        }
    }
    ~fixture_root() { std::filesystem::remove_all(dir_); }
    fixture_root(const fixture_root&) = delete;
    fixture_root& operator=(const fixture_root&) = delete;
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

/// /proc/self/mountinfo of a machine with cgroup v2 alone, mounted at /sys/fs/cgroup.
inline const std::string mounts_v2 =
    "25 1 0:22 / / rw - ext4 /dev/vda rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

} // namespace test
