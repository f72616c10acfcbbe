#pragma once
// A queue in the order its members joined, from which any member may leave early, in constant time: a
// member knows its place by the ticket it was given on joining, counted from the ticket of the first
// place. One that leaves early leaves its place empty; empty places at either end go at once, so the
// queue is empty when no member is in it, and its first place is always a member's.

#include <cstdint>
#include <deque>

namespace http {

/// Members `T` (by pointer), each with what the queue keeps for it (`Kept`: when its time runs out, or
/// nothing).
template <class T, class Kept = char>
class ticketed_queue {
public:
    struct place {
        T* member;
        Kept kept;
    };

    bool empty() const noexcept { return places_.empty(); }
    /// The member that joined first of those still in, and what is kept for it; not when empty().
    const place& front() const noexcept { return places_.front(); }

    /// `who` joins at the end; returns its ticket. Throws std::bad_alloc when there is no room.
    std::uint32_t join(T* who, Kept kept = {}) {
        places_.push_back({who, kept});
        return first_ + static_cast<std::uint32_t>(places_.size() - 1);
    }

    /// The member holding `ticket` leaves its place.
    void leave(std::uint32_t ticket) noexcept {
        places_[ticket - first_].member = nullptr;
        while (!places_.empty() && places_.back().member == nullptr)
            places_.pop_back();
        drop_empty_front();
    }

    /// The first member leaves, and is returned; null when none is in.
    T* pop() noexcept {
        if (places_.empty())
            return nullptr;
        T* first = places_.front().member;
        places_.pop_front();
        ++first_;
        drop_empty_front();
        return first;
    }

private:
    void drop_empty_front() noexcept {
        while (!places_.empty() && places_.front().member == nullptr) {
            places_.pop_front();
            ++first_;
        }
    }

    std::deque<place> places_;
    std::uint32_t first_ = 0; // the ticket of the first place
};

} // namespace http
