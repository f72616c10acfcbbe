#include "http/loop/budget.hpp"

#include <algorithm>

namespace http {
namespace {

// Sets of holdings in which each knows its place.
using slot = std::uint32_t holding::*;

void join(std::vector<holding*>& set, holding& h, slot place) {
    if (h.*place != holding::none)
        return;
    set.push_back(&h);
    h.*place = static_cast<std::uint32_t>(set.size() - 1);
}

void leave(std::vector<holding*>& set, holding& h, slot place) noexcept {
    if (h.*place == holding::none)
        return;
    holding* last = set.back();
    set[h.*place] = last;
    last->*place = h.*place;
    set.pop_back();
    h.*place = holding::none;
}

holding* largest(const std::vector<holding*>& set) noexcept {
    if (set.empty())
        return nullptr;
    return *std::max_element(set.begin(), set.end(),
                             [](const holding* a, const holding* b) { return a->total() < b->total(); });
}

} // namespace

budget_pool::budget_pool(std::size_t total, std::size_t loops)
    : total_(total), step_(total / (32 * std::max<std::size_t>(1, loops))), loops_(loops),
      slots_(std::make_unique<slot[]>(loops)) {}

std::size_t budget_pool::others(std::size_t i) const noexcept {
    std::size_t others = 0;
    for (std::size_t j = 0; j < loops_; ++j)
        if (j != i)
            others += slots_[j].held.load(std::memory_order_relaxed);
    return others;
}

std::size_t budget_pool::room(std::size_t i) const noexcept {
    // Never less than an equal share: a loop beyond it gives way first, so the sum holds all the same.
    return std::max(total_ / loops_, total_ - std::min(total_, others(i)));
}

bool budget::admits() const noexcept {
    const std::size_t total = pool_ != nullptr ? pool_->total() : limit_;
    const std::size_t held = held_ + (pool_ != nullptr ? pool_->others(index_) : 0);
    return held + socket_bytes + receive_bound <= hard_line(total);
}

void budget::set_backlogged(bool waiting) noexcept {
    if (pool_ != nullptr)
        pool_->set_backlogged(waiting);
    else
        backlogged_ = waiting;
}

void budget::share(budget_pool& pool, std::size_t index) noexcept {
    pool_ = &pool;
    index_ = index;
    sync();
}

void budget::sync() noexcept {
    if (pool_ == nullptr)
        return;
    pool_->publish(index_, held_);
    published_ = held_;
    limit_ = pool_->room(index_);
}

// Its first head is coming: until it is read, the kernel may fill the receive buffer for it.
void budget::open(holding& h, bool input) noexcept {
    held_ += socket_bytes;
    h.first_head = h.head_coming = input;
    recount(h);
    moved();
}

void budget::close(holding& h) noexcept {
    unstall(h);
    h.head_coming = h.input_waits = false;
    recount(h);
    held_ -= h.bytes + socket_bytes;
    h.bytes = 0;
    leave(large_heads_, h, &holding::large_head_slot);
    moved();
}

// The sets only ever grow by one; should that fail for memory, the connection is simply not a candidate.
void budget::hold(holding& h, std::size_t bytes, std::size_t head) noexcept {
    held_ = held_ - h.bytes + bytes;
    h.bytes = static_cast<std::uint32_t>(bytes);
    if (bytes > 0 && head == 0)
        h.first_head = false; // a request in hand whole
    h.head_coming = head > 0 || (bytes == 0 && h.first_head);
    recount(h);
    moved();
    // A head let out to learn whether its client is still there waits again at the hard line, where a
    // waiting head may be refused: read on, a crowd of them below head_floor could grow past any limit.
    if (over_hard_line())
        h.released_by_sweep = false;
    if (head <= head_floor) {
        leave(large_heads_, h, &holding::large_head_slot);
        return;
    }
    try {
        join(large_heads_, h, &holding::large_head_slot);
    } catch (...) {
    }
}

bool budget::stall(holding& h, holding::stall why) noexcept {
    if (h.stalled != holding::stall::none)
        unstall(h);
    h.stalled = why;
    h.stalled_round = round_;
    recount(h);
    try {
        join(stalled_, h, &holding::stalled_slot);
        if (why == holding::stall::waiting_head) {
            h.waiting_ticket = waiting_.join(&h);
        }
        return true;
    } catch (...) {
        // A head that nothing would let out reads on, as if let out; a client left out of the set
        // is only never ended for it.
        if (why != holding::stall::waiting_head)
            return true;
        drop_stall(h);
        return false;
    }
}

void budget::unstall(holding& h) noexcept {
    if (h.waiting())
        waiting_.leave(h.waiting_ticket);
    drop_stall(h);
}

void budget::drop_stall(holding& h) noexcept {
    if (h.stalled == holding::stall::none)
        return;
    h.stalled = holding::stall::none;
    leave(stalled_, h, &holding::stalled_slot);
    recount(h);
}

void budget::recount(holding& h) noexcept {
    const bool unread = h.head_coming || h.input_waits || h.stalled != holding::stall::none;
    const std::size_t kernel =
        (unread ? receive_bound : 0) + (h.stalled == holding::stall::unread_replies ? send_bound : 0);
    if (kernel == h.kernel)
        return;
    held_ = held_ - h.kernel + kernel;
    h.kernel = static_cast<std::uint32_t>(kernel);
    moved();
}

holding* budget::pop_waiting() noexcept {
    holding* h = waiting_.pop();
    if (h != nullptr)
        drop_stall(*h);
    return h;
}

budget::ending budget::next_to_end() noexcept {
    holding* h = nullptr;
    if (short_of_memory())
        h = largest(large_heads_);
    bool head = h != nullptr;
    if (h == nullptr && ending_stalled()) {
        // A client stalled on unread replies in this very sweep may yet read them.
        for (holding* s : stalled_)
            if ((s->waiting() || s->stalled_round != round_) && (h == nullptr || s->total() > h->total()))
                h = s;
        head = h != nullptr && h->waiting();
    }
    if (h != nullptr) {
        leave(large_heads_, *h, &holding::large_head_slot);
        unstall(*h);
    }
    return {h, head};
}

} // namespace http
