#pragma once
// How many event loops the process runs, decided once at start with no setting: one per core it may
// use (cpu_limit.hpp), but no more than its open-files limit and its memory budget can carry.

#include <cstddef>
#include <cstdint>

namespace http {

/// What one event loop costs the process, whatever it serves, on the backend chosen at start.
struct loop_cost {
    std::size_t files = 0;  ///< the descriptors it opens for itself
    std::size_t memory = 0; ///< the memory it holds: its rings, buffers and lists
};

/// The descriptors the process holds beside its loops: the standard streams, the listener, the ring's
/// epoll set for the listener, and a few for what the C library or an emulator opens of its own.
inline constexpr std::size_t files_besides_loops = 8;
/// The fewest connections each loop leaves room for among the open files.
inline constexpr std::size_t connections_per_loop = 32;

/// The loops to run on `cores` usable cores under the open-files soft limit `open_files` and the memory
/// budget `budget`, each loop costing `cost`: at least one, at most one per core.
std::size_t loop_count(std::size_t cores, std::uint64_t open_files, std::uint64_t budget,
                       loop_cost cost) noexcept;

} // namespace http
