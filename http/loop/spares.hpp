#pragma once
// The sessions a loop keeps for its next requests, and the heap pages it gives back to the system.
//
// A burst of connections takes many sessions at once (on the ring, every connection whose bytes came in
// a wake holds its session until its send completes, in a later wake), and gives them back as its
// replies go out: kept as spares, they serve the next burst, instead of being freed and made again on
// every wake, and the heap growing and shrinking with them. The spares count in the loop's budget.
//
// A crowd of connections (a few dozen or more on one loop at once) leaves the heap pages that held
// them free, and they stay with the process until given back: once enough memory has been freed, or a
// crowd has gone, the loop trims the heap after a second with nothing to do.

#include "http/loop/budget.hpp"
#include "http/protocol/router.hpp"
#include "http/protocol/session.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace http {

class spares {
public:
    /// Spares for sessions serving with `routes`, counted in `held_by`.
    spares(const router& routes, budget& held_by);

    /// A session for a connection with requests in hand: a spare if there is one, else a new one.
    std::unique_ptr<session> take();
    /// Takes back a session that has nothing more in hand: kept as a spare, or freed.
    void give_back(std::unique_ptr<session> s) noexcept;
    /// The spares held now.
    std::size_t size() const noexcept { return sessions_.size(); }

    /// The spares always kept, whatever the budget holds, fit in an eighth of `share`, the loop's
    /// equal share of the budget.
    void keep_within(std::size_t share) noexcept { kept_bytes_ = share / 8; }
    /// Frees the spares beyond those always kept: the loop's own reserve goes before any client's
    /// memory.
    void drop_unkept() noexcept;

    /// A connection's session has freed `bytes`, fitted or refused.
    void freed(std::size_t bytes) noexcept { freed_ += bytes; }
    /// Counts a connection in, and out when it is freed.
    void count_in() noexcept { most_connections_ = std::max(most_connections_, ++connections_); }
    void count_out() noexcept;

    /// Whether the heap is worth trimming: enough has been freed since it last was, or a crowd has gone.
    bool trim_due() const noexcept { return crowd_gone_ || enough_freed(); }
    /// Whether enough has been freed to trim the heap even while the loop is busy, at a sweep.
    bool enough_freed() const noexcept;
    /// Frees the spares beyond those kept and the room a crowd made for them, and gives the heap's
    /// free pages back to the system.
    void trim();
    /// The same after a second with nothing to do: the crowd that made it due is forgotten too.
    void trim_when_idle() {
        crowd_gone_ = false;
        trim();
    }

private:
    bool beyond_kept() const noexcept { return sessions_.size() > most_kept || bytes_ > kept_bytes_; }

    // Spares a loop keeps whatever its budget holds: up to 16, in no more than an eighth of its equal
    // share of the budget, so that many loops under a small budget keep few. Beyond them, it keeps
    // those its connections gave back while its clients hold less than half its budget, until the heap
    // is next trimmed.
    static constexpr std::size_t most_kept = 16;

    const router& routes_;
    budget& budget_;
    std::size_t kept_bytes_ = SIZE_MAX;
    std::vector<std::unique_ptr<session>> sessions_;
    std::size_t bytes_ = 0;        // what the spares hold
    std::size_t sessions_out_ = 0; // sessions taken and not given back
    std::size_t freed_ = 0;        // since the heap was last trimmed
    std::size_t connections_ = 0;
    std::size_t most_connections_ = 0; // the most at once since the heap was last trimmed
    bool crowd_gone_ = false;          // a crowd's last connection went
};

} // namespace http
