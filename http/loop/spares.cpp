#include "http/loop/spares.hpp"

#include <algorithm>
#include <iterator>
#include <malloc.h>
#include <new>

namespace http {

spares::spares(const router& routes, budget& held_by) : routes_(routes), budget_(held_by) {
    // Room for the spares up front: giving a session back never allocates (take() makes room for each
    // session it makes).
    sessions_.reserve(most_kept);
}

std::unique_ptr<session> spares::take() {
    if (sessions_.empty()) {
        // Room for it among the spares, for when it comes back.
        if (sessions_.capacity() < sessions_out_ + 1)
            sessions_.reserve(std::max(2 * sessions_.capacity(), sessions_out_ + 1));
        auto s = std::make_unique<session>(routes_);
        ++sessions_out_;
        return s;
    }
    std::unique_ptr<session> s = std::move(sessions_.back());
    sessions_.pop_back();
    bytes_ -= s->footprint();
    budget_.remove(s->footprint()); // the connection that takes it counts it from here on
    ++sessions_out_;
    return s;
}

void spares::give_back(std::unique_ptr<session> s) noexcept {
    if (!s)
        return;
    --sessions_out_;
    const std::size_t before = s->footprint();
    s->trim();
    const std::size_t after = s->footprint();
    const bool kept = sessions_.size() < most_kept && bytes_ + after <= kept_bytes_;
    const bool room = kept || budget_.held() + after <= budget_.limit() / 2;
    if (room && sessions_.size() < sessions_.capacity()) {
        budget_.add(after);
        bytes_ += after;
        freed_ += before - after;
        sessions_.push_back(std::move(s));
        return;
    }
    s.reset();
    freed_ += before;
}

void spares::drop_unkept() noexcept {
    while (beyond_kept()) {
        const std::size_t bytes = sessions_.back()->footprint();
        sessions_.pop_back();
        bytes_ -= bytes;
        budget_.remove(bytes);
        freed_ += bytes;
    }
}

// A crowd is many connections on one loop at once, however many loops share the process's: a few
// dozen touch many of a ring's receive buffers, and leave the heap pages that held them free. Fewer
// leave too little to be worth the system calls. What they held goes back after a second with nothing
// to do, whatever it comes to: not at once, since clients that connect anew for each request would
// have it given back and touched again many times a second.
void spares::count_out() noexcept {
    constexpr std::size_t crowd_size = 32;
    if (--connections_ == 0 && most_connections_ >= crowd_size)
        crowd_gone_ = true;
}

// Spares beyond those always kept count as freed: they go with the pages.
bool spares::enough_freed() const noexcept { return freed_ + (beyond_kept() ? bytes_ : 0) >= 4 << 20; }

void spares::trim() {
    drop_unkept();
    // The room a crowd's sessions made among the spares goes too; what is out still has its place.
    if (sessions_.capacity() > 2 * (most_kept + sessions_out_)) {
        try {
            std::vector<std::unique_ptr<session>> fewer;
            fewer.reserve(most_kept + sessions_out_);
            std::move(sessions_.begin(), sessions_.end(), std::back_inserter(fewer));
            sessions_.swap(fewer);
        } catch (const std::bad_alloc&) {
            // The room stays as it was.
        }
    }
    most_connections_ = 0;
    freed_ = 0;
    ::malloc_trim(0);
}

} // namespace http
