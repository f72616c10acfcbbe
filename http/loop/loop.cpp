#include "http/loop/loop.hpp"

#include "http/loop/listener.hpp"

#include <cerrno>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr std::size_t max_spare_sessions = 16;
constexpr auto linger_time = 500ms;
constexpr auto idle_before_trim = 1s;

// Sets of connections in which each knows its place.
using slot = std::uint32_t connection::*;

void join(std::vector<connection*>& set, connection& c, slot place) {
    if (c.*place != connection::none)
        return;
    set.push_back(&c);
    c.*place = static_cast<std::uint32_t>(set.size() - 1);
}

void leave(std::vector<connection*>& set, connection& c, slot place) noexcept {
    if (c.*place == connection::none)
        return;
    connection* last = set.back();
    set[c.*place] = last;
    last->*place = c.*place;
    set.pop_back();
    c.*place = connection::none;
}

} // namespace

loop::loop(const router& routes, int accept_flags) : routes_(routes), accept_flags_(accept_flags) {
    // Room for every spare up front: giving a session back never allocates.
    spare_sessions_.reserve(max_spare_sessions);
}

std::optional<failure> loop::listen(const listener& l, acceptor& to) {
    listener_ = l.fd;
    acceptor_ = &to;
    if (auto f = watch(listener_))
        return f;
    accept_ready();
    return std::nullopt;
}

void loop::run() {
    bool idle = false; // the last wait ended at its time limit, with nothing to report
    while (!stopped_) {
        let_waiting_read();
        std::optional<std::chrono::milliseconds> limit;
        // The clock is read only while something waits for it.
        if (!lingering_.empty() || back_off_until_ || !waiting_.empty()) {
            const clock::time_point now = clock::now();
            expire_lingers(now);
            sweep_waiting(now, idle);
            if (back_off_until_ && *back_off_until_ <= now) {
                back_off_until_.reset();
                accept_ready();
            }
            limit = time_left(now);
        }
        const bool trim = heap_trim_due() && (!limit || *limit >= idle_before_trim);
        if (trim)
            limit = idle_before_trim;
        idle = !wait(limit);
        if (idle && trim) {
            trim_heap();
            memory_given_back();
        }
    }
}

std::optional<std::chrono::milliseconds> loop::time_left(clock::time_point now) const {
    std::optional<clock::time_point> next = back_off_until_;
    if (!lingering_.empty() && (!next || lingering_.front().until < *next))
        next = lingering_.front().until;
    if (!waiting_.empty() && (!next || next_sweep_ < *next))
        next = next_sweep_;
    if (!next)
        return std::nullopt;
    return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(*next - now));
}

void loop::accept_ready() noexcept {
    if (back_off_until_ || stopped_ || !acceptor_)
        return;
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, accept_flags_);
        if (fd >= 0) {
            acceptor_->accepted(fd);
            continue;
        }
        const int e = errno;
        if (e == EAGAIN)
            return; // the backend reports the next connection
        const std::optional<std::chrono::milliseconds> wait = acceptor_->failed(e);
        if (!wait) {
            stopped_ = true;
            return;
        }
        if (*wait > 0ms) {
            back_off_until_ = clock::now() + *wait;
            return;
        }
    }
}

void loop::adopt(int fd) noexcept {
    connection* c = make_connection(fd);
    if (c == nullptr) {
        ::close(fd);
        return;
    }
    c->start();
    settle(*c);
}

void loop::receive(connection& c) {
    stop_waiting(c);
    c.receiving = true;
    if (!arm(c, short_of_memory()))
        close(c);
}

void loop::pause(connection& c) {
    c.receiving = false;
    if (!disarm(c))
        close(c);
}

void loop::send(connection& c, std::string_view bytes, bool last) {
    // What a connection ends after is held back for its end to leave with it, in one segment (RFC
    // 9293, section 3.10.4: a FIN may ride on the last data).
    const bool done = last && c.peer_ended ? transmit_last(c, bytes) : transmit(c, bytes, last);
    if (!done)
        close(c);
}

void loop::end(connection& c) {
    if (c.closed)
        return;
    if (c.peer_ended)
        close(c); // nothing more can arrive
    else
        linger(c);
}

void loop::linger(connection& c) {
    shut(c);
    c.linger_ticket = first_ticket_ + static_cast<std::uint32_t>(lingering_.size());
    lingering_.push_back({clock::now() + linger_time, &c});
    c.lingering = true;
    receive(c); // to see the peer's end
}

void loop::close(connection& c) noexcept {
    if (c.closed)
        return;
    c.closed = true;
    c.receiving = false;
    stop_lingering(c);
    forget(c);
    closing(c);
}

// A closed connection's memory is no longer its own: its session, once it is freed, is a spare or gone.
void loop::forget(connection& c) noexcept {
    held_ -= c.held;
    c.held = 0;
    leave(heavy_, c, &connection::heavy_slot);
    stop_waiting(c);
}

bool loop::held(connection& c, std::size_t bytes, std::size_t head) {
    if (c.closed)
        return false;
    if (head > head_floor)
        join(heavy_, c, &connection::heavy_slot);
    else
        leave(heavy_, c, &connection::heavy_slot);
    if (bytes > 0 && bytes < c.held)
        released_ += c.held - bytes; // fitted or refused (a session given back is counted there)
    held_ = held_ - c.held + bytes;
    c.held = static_cast<std::uint32_t>(bytes);
    if (held_ > budget_) {
        if (!relieving_) {
            relieving_ = true;
            relieve(c);
            relieving_ = false;
        }
    }
    return held_ > budget_;
}

// Over the budget: the largest heads beyond the floor are refused, largest first, until the loop is
// within it again. Their memory is freed at once; their sockets linger as after any rejection with
// bytes unread, reading and dropping, which frees the kernel's buffers too.
void loop::relieve(connection& current) noexcept {
    while (held_ > budget_ && !heavy_.empty()) {
        connection* h = *std::max_element(heavy_.begin(), heavy_.end(),
                                          [](const connection* a, const connection* b) { return a->held < b->held; });
        leave(heavy_, *h, &connection::heavy_slot);
        h->shed();
        if (h != &current)
            settle(*h); // `current` is settled by its backend once its handler returns
    }
}

// With memory again, and some room, as many heads as the room could hold at the floor read on, those
// that waited longest first.
void loop::let_waiting_read() noexcept {
    if (waiting_.empty() || held_ > budget_ - budget_ / 8)
        return;
    for (std::size_t n = std::max<std::size_t>(1, (budget_ - held_) / head_floor); n > 0 && !waiting_.empty();) {
        connection* w = waiting_.front();
        waiting_.pop_front();
        ++first_waiting_ticket_;
        if (w != nullptr) {
            w->waiting = false;
            receive(*w);
            --n;
        }
    }
}

// Whether a waiting connection's peer is still there shows only in reading: one that closed with bytes
// unsent holds its end behind them while the connection waits. So every 100 ms the longest waiting
// read on, a little at a time, without waiting again until their head is done: it ends, it completes,
// or it grows beyond the floor and, the loop still short, is refused. Not while the loop is a quarter
// beyond its budget and busy: then the heads wait for memory to be freed. Idle, it lets them out all
// the same, since nothing else would free it: the clients may all have gone.
void loop::sweep_waiting(clock::time_point now, bool idle) noexcept {
    constexpr std::size_t sweep_size = 64;
    constexpr auto sweep_every = 100ms;
    if (waiting_.empty() || now < next_sweep_ || (held_ > budget_ + budget_ / 4 && !idle))
        return;
    next_sweep_ = now + sweep_every;
    for (std::size_t n = sweep_size; n > 0 && !waiting_.empty();) {
        connection* w = waiting_.front();
        waiting_.pop_front();
        ++first_waiting_ticket_;
        if (w != nullptr) {
            w->waiting = false;
            w->swept = true;
            receive(*w);
            --n;
        }
    }
}

void loop::wait_for_memory(connection& c) {
    pause(c);
    if (c.closed || c.waiting)
        return;
    // A connection that waits reads nothing: its backend tells when its peer ends or resets instead,
    // and then it reads on, to learn it and end.
    if (!watch_end(c)) {
        close(c);
        return;
    }
    c.waiting_ticket = first_waiting_ticket_ + static_cast<std::uint32_t>(waiting_.size());
    waiting_.push_back(&c);
    c.waiting = true;
}

void loop::peer_stirred(connection& c) noexcept {
    if (c.waiting && !c.closed)
        receive(c);
}

void loop::stop_waiting(connection& c) noexcept {
    if (!c.waiting)
        return;
    c.waiting = false;
    waiting_[c.waiting_ticket - first_waiting_ticket_] = nullptr;
}

void loop::stop_lingering(connection& c) noexcept {
    if (!c.lingering)
        return;
    c.lingering = false;
    lingering_[c.linger_ticket - first_ticket_].c = nullptr;
}

void loop::expire_lingers(clock::time_point now) noexcept {
    while (!lingering_.empty() && (lingering_.front().c == nullptr || lingering_.front().until <= now)) {
        connection* c = lingering_.front().c;
        lingering_.pop_front();
        ++first_ticket_;
        if (c != nullptr) {
            c->lingering = false; // its place is gone
            close(*c);
            settle(*c);
        }
    }
}

void loop::received(connection& c, std::string_view bytes) noexcept {
    if (!c.closed && !c.lingering)
        c.received(bytes);
}

void loop::ended(connection& c, bool failed) noexcept {
    c.peer_ended = true;
    if (c.closed)
        return;
    if (c.lingering)
        close(c);
    else
        c.ended(failed);
}

void loop::sent(connection& c, io_result result) noexcept {
    if (c.closed)
        return;
    if (result < 0)
        close(c); // the peer has gone
    else
        c.sent(static_cast<std::size_t>(result));
}

std::unique_ptr<session> loop::take_session() {
    if (spare_sessions_.empty())
        return std::make_unique<session>(routes_);
    std::unique_ptr<session> s = std::move(spare_sessions_.back());
    spare_sessions_.pop_back();
    held_ -= s->footprint(); // the connection that takes it counts it from here on
    return s;
}

void loop::give_back(std::unique_ptr<session> s) noexcept {
    if (!s)
        return;
    const std::size_t before = s->footprint();
    s->trim();
    if (spare_sessions_.size() < max_spare_sessions) {
        held_ += s->footprint();
        released_ += before - s->footprint();
        spare_sessions_.push_back(std::move(s));
        return;
    }
    s.reset();
    released_ += before;
}

void loop::count_out() noexcept {
    constexpr std::size_t crowd_size = 1024;
    if (--connections_ == 0 && crowd_ >= crowd_size)
        trim_heap();
}

void loop::trim_heap() {
    crowd_ = 0;
    released_ = 0;
    ::malloc_trim(0);
}

} // namespace http
