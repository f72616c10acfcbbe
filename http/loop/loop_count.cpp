#include "http/loop/loop_count.hpp"

#include <algorithm>

namespace http {

// The loops spread the connections' work over the cores, and the open-files limit bounds how many
// connections there can be at all. A loop costs descriptors of its own before it serves anyone, so one
// is run only where it still leaves room for connections_per_loop connections of its own: past that,
// more loops would take descriptors that connections need (at a low limit, all of them: the service
// would exit at start, or accept nothing), to share fewer connections than make a thread worth its
// wakes. The loops' own descriptors so stay a small part of the limit, a sixteenth at most.
//
// A loop's fixed memory is not counted in the budget, but comes out of the same memory: the loops
// together hold no more than a quarter of the budget, so that most of it stays with the clients. Each
// loop then holds at most a quarter of its equal share.
//
// One loop is always run: where even that cannot open, the service ends with the call that failed.
std::size_t loop_count(std::size_t cores, std::uint64_t open_files, std::uint64_t budget,
                       loop_cost cost) noexcept {
    std::uint64_t loops = std::max<std::size_t>(1, cores);
    const std::uint64_t for_loops = open_files > files_besides_loops ? open_files - files_besides_loops : 0;
    loops = std::min(loops, for_loops / (cost.files + connections_per_loop));
    if (cost.memory > 0)
        loops = std::min(loops, budget / 4 / cost.memory);
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, loops));
}

} // namespace http
