#pragma once
// A loop's memory budget: what its clients make it hold, in its own memory and in the kernel's socket
// buffers, and who reads, waits or ends because of it. It decides; the loop acts on its decisions.
// Nothing here does I/O.
//
// Under the budget nothing changes. Over it the loop is short of memory: a partial head waits for
// memory before it reads on, a connection whose replies are going out reads no more, and the largest
// heads beyond head_floor are refused. A quarter beyond it, at the hard line, the stalled connections
// are ended too, largest first: a head that waits for memory, whatever its size, and a client that has
// read none of its replies for a sweep. Clients that finish their heads and read their replies are
// never ended for memory. No more connections are accepted than the hard line holds, each counted
// from its accept with the receive buffer its first head may fill: the rest wait in the listener's
// queue, where the kernel keeps them on no one's account, and while they wait the stalled connections
// are ended down to the budget, so that the queue moves.
//
// The kernel's share is counted as a bound, without asking the kernel: every accepted socket gets a
// small receive buffer and a low-water mark for unsent bytes (socket_options.hpp),
// so for a connection whose head is still coming, or that is not read, the kernel can hold no more
// than the receive buffer, however slowly the loop gets to it, and for a client that does not read
// its replies no more than the low-water mark and the segment being filled besides. A connection
// between requests, whose replies are read, holds next to nothing there but its socket, and so does a
// new one whose client has sent nothing yet (the one thing the loop asks the kernel, and only once it
// holds half its budget).

#include "http/loop/socket_options.hpp"
#include "http/loop/ticketed_queue.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace http {

/// What one connection holds, as its loop's budget counts it.
struct holding {
    static constexpr std::uint32_t none = ~std::uint32_t{0};
    enum class stall : std::uint8_t {
        none,           ///< it reads, or waits for nothing of its client's
        waiting_head,   ///< its partial head waits for memory to read on
        unread_replies, ///< it reads no more while its replies are going out
    };

    std::uint32_t bytes = 0;              ///< what its session holds, as last told
    std::uint32_t kernel = 0;             ///< what the kernel may hold for it in its buffers
    std::uint32_t large_head_slot = none; ///< its place among the heads beyond head_floor
    std::uint32_t stalled_slot = none;    ///< its place among the stalled connections that may be ended
    std::uint32_t waiting_ticket = 0;     ///< its place among the waiting heads, while it waits
    std::uint32_t stalled_round = 0;      ///< the sweep in which it stalled, or its replies last moved
    stall stalled = stall::none;
    /// A request head is coming, in part in hand or not yet: it may wait in the kernel.
    bool head_coming = false;
    /// Its first request head has not come whole yet, its first bytes had at its accept.
    bool first_head = false;
    /// Let out of the wait by a sweep, it reads on while its head is unfinished, up to the hard line.
    bool released_by_sweep = false;
    /// Its socket is left unread for a while: what its peer sends waits in the kernel.
    bool input_waits = false;

    bool waiting() const { return stalled == stall::waiting_head; }
    std::size_t total() const { return std::size_t{bytes} + kernel; }
};

/// The process's budget, shared by its loops by need: each loop publishes what it holds whenever that
/// has moved by a step since it last did, and may hold an equal share or what the others leave, the
/// larger. A loop may so hold more than an equal share while the others hold less; the sum holds
/// within a step per loop, since only loops beyond their equal shares are ever short of what the
/// others leave. No lock, and an atomic only once a step, never per request.
class budget_pool {
public:
    budget_pool(std::size_t total, std::size_t loops);

    std::size_t total() const noexcept { return total_; }
    /// What each loop may hold whatever the others do.
    std::size_t equal_share() const noexcept { return total_ / loops_; }
    /// How far what a loop holds moves before it publishes it again.
    std::size_t step() const noexcept { return step_; }
    /// What loop `i` may hold while the others hold what they last published: an equal share, or more
    /// where the others leave it.
    std::size_t room(std::size_t i) const noexcept;
    /// What the loops other than `i` last published.
    std::size_t others(std::size_t i) const noexcept;
    /// Loop `i` holds `held`.
    void publish(std::size_t i, std::size_t held) noexcept {
        slots_[i].held.store(held, std::memory_order_relaxed);
    }
    /// Whether connections wait in the listener's queue for room: told by the loop that accepts, asked
    /// by every loop only while it is short of memory with connections stalled.
    void set_backlogged(bool waiting) noexcept { backlogged_.store(waiting, std::memory_order_relaxed); }
    bool backlogged() const noexcept { return backlogged_.load(std::memory_order_relaxed); }

private:
    struct alignas(64) slot {
        std::atomic<std::size_t> held{0};
    };
    std::size_t total_, step_, loops_;
    std::unique_ptr<slot[]> slots_;
    std::atomic<bool> backlogged_{false};
};

class budget {
public:
    using clock = std::chrono::steady_clock;

    /// A request head of at most this much is never refused for memory below the hard line.
    static constexpr std::size_t head_floor = 64 * 1024;
    /// What the kernel keeps for every socket, whatever it holds in its buffers.
    static constexpr std::size_t socket_bytes = 4 * 1024;
    /// What the kernel may hold for a connection whose head is coming or that is not read: its receive
    /// buffer, doubled, and the page the last bytes may take beyond it.
    static constexpr std::size_t receive_bound = 2 * socket_receive_buffer + 4 * 1024;
    /// What it may hold besides for one whose replies are not read: the unsent bytes up to the
    /// low-water mark, and the segment being filled when it was reached.
    static constexpr std::size_t send_bound = socket_unsent_limit + 64 * 1024;
    /// How often the waiting heads are let out to learn whether their clients are still there, and
    /// how long a client may leave its replies unread before it may be ended, at the hard line.
    static constexpr auto sweep_every = std::chrono::milliseconds(100);

    /// A budget of its own, or the share of `pool` that loop `index` may take by need.
    void set_limit(std::size_t bytes) noexcept { limit_ = bytes; }
    void share(budget_pool& pool, std::size_t index) noexcept;
    std::size_t limit() const noexcept { return limit_; }
    std::size_t held() const noexcept { return held_; }
    bool short_of_memory() const noexcept { return held_ > limit_; }

    /// Memory held for no connection in particular (spare sessions), or taken back.
    void add(std::size_t bytes) noexcept {
        held_ += bytes;
        moved();
    }
    void remove(std::size_t bytes) noexcept {
        held_ -= bytes;
        moved();
    }

    /// A connection begins: its socket is counted, and, if its first bytes have come (`input`), the
    /// receive buffer its first head may fill. One whose client has sent nothing yet holds nothing
    /// in the kernel: it is counted as between requests until its first bytes come.
    void open(holding& h, bool input = true) noexcept;
    /// `h` is closed: it holds nothing more, and the budget forgets it.
    void close(holding& h) noexcept;

    /// `h` now holds `bytes`, `head` of them an unfinished request head. Holding nothing, it is between
    /// requests, unless its first head has not come yet.
    void hold(holding& h, std::size_t bytes, std::size_t head) noexcept;

    /// `h` reads no more for the reason `why`: the kernel may hold its bound for it from now on. False
    /// when there was no memory to count a waiting head among the waiting: then it is not stalled, and
    /// reads on.
    bool stall(holding& h, holding::stall why) noexcept;
    /// `h` reads again: nothing waits in the kernel for it.
    void unstall(holding& h) noexcept;
    /// The socket of `h` is left unread (`waits`), for no fault of its client's, or is read again.
    void input_waits(holding& h, bool waits) noexcept {
        h.input_waits = waits;
        recount(h);
    }
    /// Replies of `h` moved: its client reads them.
    void progress(holding& h) noexcept {
        if (h.stalled == holding::stall::unread_replies)
            h.stalled_round = round_;
    }

    /// A connection to end for memory: its head refused (`head`), or closed.
    struct ending {
        holding* who = nullptr;
        bool head = false;
    };
    /// The connection to end next for memory, if any: while over the budget the largest head beyond
    /// head_floor; else, while over the hard line, or over the budget while connections wait to be
    /// accepted, the largest stalled connection. It is no longer a candidate, nor stalled: the caller
    /// ends it.
    ending next_to_end() noexcept;

    /// Connections wait in the listener's queue for room (`waiting`), or none do any more. While they
    /// wait, the stalled connections are ended down to the budget, not only down to the hard line:
    /// room made only there would let one more in for each one ended, and a client that connects behind
    /// a crowd would wait for the whole crowd to be taken in that slowly.
    void set_backlogged(bool waiting) noexcept;

    /// Whether the budget has something to do at a time: heads wait, or stalled clients are ended.
    bool timed() const noexcept { return !waiting_.empty() || (!stalled_.empty() && ending_stalled()); }
    /// When it is next due, if it is timed().
    clock::time_point next_sweep() const noexcept { return next_sweep_; }

    /// The waiting heads that read on now, to `read_on`, each with h.stalled already none: as many as
    /// the room under the budget could hold at head_floor, once there is some room, those that waited
    /// longest first; and each sweep the 64 that waited longest, to learn whether their clients are
    /// still there (h.released_by_sweep). Not while the loop is at the hard line and busy: then the heads
    /// wait for memory to be freed. `idle`: the loop's last wait passed with nothing to do.
    template <class Read>
    void release(clock::time_point now, bool idle, Read&& read_on);
    /// The same without the clock: only the heads that the room lets read on.
    template <class Read>
    void release_by_room(Read&& read_on);

    /// The hard line of a budget of `bytes`: a quarter beyond it.
    static constexpr std::size_t hard_line(std::size_t bytes) noexcept { return bytes + bytes / 4; }
    /// Whether the sum is beyond the hard line.
    bool over_hard_line() const noexcept { return held_ > hard_line(limit_); }
    /// Whether one more connection may be accepted: what the kernel may hold for it once its head comes
    /// stays within the hard line of the whole budget, whichever loop serves it. Connections not
    /// accepted wait in the listener's queue, where the kernel charges their buffers to no one's limit.
    bool admits() const noexcept;

    /// Publishes what the loop holds and takes the room the others leave, now.
    void sync() noexcept;

private:
    bool backlogged() const noexcept { return pool_ != nullptr ? pool_->backlogged() : backlogged_; }
    // Whether stalled connections are ended now, not only heads beyond head_floor.
    bool ending_stalled() const noexcept { return over_hard_line() || (short_of_memory() && backlogged()); }
    holding* pop_waiting() noexcept;
    void drop_stall(holding& h) noexcept;
    void recount(holding& h) noexcept;
    // What the loop holds has moved: a shared budget hears of it once it has moved by a step.
    void moved() noexcept {
        if (pool_ != nullptr && (held_ > published_ + pool_->step() || held_ + pool_->step() < published_))
            sync();
    }

    budget_pool* pool_ = nullptr;
    std::size_t index_ = 0;
    std::size_t published_ = 0;

    std::size_t limit_ = SIZE_MAX;
    std::size_t held_ = 0;
    std::vector<holding*> large_heads_; // heads beyond head_floor
    std::vector<holding*> stalled_;     // waiting heads and clients leaving their replies unread
    ticketed_queue<holding> waiting_;   // the waiting heads, in the order they began to wait
    std::uint32_t round_ = 0;
    bool backlogged_ = false; // for a budget of its own
    clock::time_point next_sweep_{};
};

template <class Read>
void budget::release_by_room(Read&& read_on) {
    if (waiting_.empty() || held_ > limit_ - limit_ / 8)
        return;
    for (std::size_t n = std::max<std::size_t>(1, (limit_ - held_) / head_floor); n > 0;) {
        holding* h = pop_waiting();
        if (h == nullptr)
            return;
        read_on(*h);
        --n;
    }
}

template <class Read>
void budget::release(clock::time_point now, bool idle, Read&& read_on) {
    release_by_room(read_on);
    if (now < next_sweep_)
        return;
    next_sweep_ = now + sweep_every;
    ++round_;
    sync(); // what the other loops freed meanwhile is room here
    if (over_hard_line() && !idle)
        return;
    // One that closed with bytes unsent holds its end behind them while it waits: only reading tells.
    // Idle, the heads are let out all the same, since nothing else would free memory.
    constexpr std::size_t sweep_size = 64;
    for (std::size_t n = sweep_size; n > 0; --n) {
        holding* h = pop_waiting();
        if (h == nullptr)
            return;
        h->released_by_sweep = true;
        read_on(*h);
    }
}

} // namespace http
