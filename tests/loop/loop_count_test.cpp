#include "http/loop/loop_count.hpp"

#include "http/loop/epoll_loop.hpp"
#include "http/loop/ring_loop.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace {

using http::loop_cost;
using http::loop_count;

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// Stand-ins with round figures, so that each row's count can be checked by hand: a ring loop has one
// descriptor and holds 1 MiB, a twin two descriptors and 256 KiB. With 8 descriptors beside the loops
// and 32 connections each, a limit of 1024 carries (1024 - 8) / 33 = 30 rings or (1024 - 8) / 34 = 29
// twins; a budget carries a quarter of itself in loops' memory.
constexpr loop_cost ring{1, 1 * MiB};
constexpr loop_cost twin{2, 256 * KiB};

struct count_case {
    std::string name;
    std::size_t cores;
    std::uint64_t open_files, budget;
    std::size_t rings, twins; // the loops each backend runs
};

void PrintTo(const count_case& c, std::ostream* os) { *os << c.name; }

class loops_afforded : public testing::TestWithParam<count_case> {};

TEST_P(loops_afforded, one_per_core_cut_to_what_the_files_and_budget_carry) {
    const count_case& row = GetParam();
    EXPECT_EQ(loop_count(row.cores, row.open_files, row.budget, ring), row.rings);
    EXPECT_EQ(loop_count(row.cores, row.open_files, row.budget, twin), row.twins);
}

constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    cases, loops_afforded,
    testing::Values(
        // Where the process can afford them, one loop per core.
        count_case{"2_cores_plenty", 2, 1048576, 4 * GiB, 2, 2},
        count_case{"15_cores_plenty", 15, 1048576, 4 * GiB, 15, 15},
        count_case{"256_cores_plenty", 256, 1048576, 4 * GiB, 256, 256},
        count_case{"64_cores_no_files_limit", 64, no_limit, 4 * GiB, 64, 64},
        // Low open-files limits: one loop, whatever the cores, and it still has connections to serve.
        count_case{"15_cores_32_files", 15, 32, 4 * GiB, 1, 1},
        count_case{"15_cores_48_files", 15, 48, 4 * GiB, 1, 1},
        count_case{"2_cores_32_files_4_MiB", 2, 32, 4 * MiB, 1, 1},
        count_case{"64_cores_32_files", 64, 32, 4 * GiB, 1, 1},
        // A limit the loops' own descriptors alone would fill: one loop, which then fails to open.
        count_case{"15_cores_8_files", 15, 8, 4 * GiB, 1, 1},
        // A limit of 1024 carries 30 rings or 29 twins.
        count_case{"15_cores_1024_files", 15, 1024, 4 * GiB, 15, 15},
        count_case{"64_cores_1024_files", 64, 1024, 4 * GiB, 30, 29},
        count_case{"256_cores_1024_files", 256, 1024, 4 * GiB, 30, 29},
        // Small budgets: a quarter of 4 MiB is one ring's memory, or four twins'.
        count_case{"2_cores_4_MiB", 2, 1048576, 4 * MiB, 1, 2},
        count_case{"64_cores_4_MiB", 64, 1048576, 4 * MiB, 1, 4},
        count_case{"15_cores_64_MiB", 15, 1048576, 64 * MiB, 15, 15},
        count_case{"64_cores_64_MiB", 64, 1048576, 64 * MiB, 16, 64},
        count_case{"256_cores_256_MiB", 256, 1048576, 256 * MiB, 64, 256},
        count_case{"256_cores_1_GiB", 256, 1048576, 1 * GiB, 256, 256},
        // Both bounds at once: the smaller holds.
        count_case{"256_cores_1024_files_64_MiB", 256, 1024, 64 * MiB, 16, 29}),
    [](const testing::TestParamInfo<count_case>& i) { return i.param.name; });

// With the backends' own costs, over every machine of the fixtures: never fewer than one loop nor more
// than the cores; more than one only where they all leave their connections room and their memory
// stays within a quarter of the budget; and no loop fewer than those bounds allow.
TEST(LoopCount, TheBackendsLoopsFitWhatTheProcessAffords) {
    const loop_cost backends[] = {{http::ring_loop::files, http::ring_loop::fixed_memory()},
                                  {http::epoll_loop::files, http::epoll_loop::fixed_memory()}};
    const auto fits = [](std::size_t n, std::uint64_t files, std::uint64_t budget, loop_cost cost) {
        return http::files_besides_loops + n * (cost.files + http::connections_per_loop) <= files &&
               n * cost.memory <= budget / 4;
    };
    for (const loop_cost cost : backends)
        for (const std::size_t cores : {2, 15, 64, 256})
            for (const std::uint64_t files : {32ull, 1024ull, 1048576ull})
                for (const std::uint64_t budget : {4 * MiB, 64 * MiB, 1 * GiB, 4 * GiB}) {
                    const std::size_t n = loop_count(cores, files, budget, cost);
                    SCOPED_TRACE(std::to_string(cores) + " cores, " + std::to_string(files) + " files, " +
                                 std::to_string(budget / MiB) + " MiB, " + std::to_string(cost.files) +
                                 " files per loop");
                    EXPECT_GE(n, 1u);
                    EXPECT_LE(n, cores);
                    if (n > 1) {
                        EXPECT_TRUE(fits(n, files, budget, cost));
                    }
                    if (n < cores) {
                        EXPECT_FALSE(fits(n + 1, files, budget, cost));
                    }
                }
}

} // namespace
