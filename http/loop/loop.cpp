#include "http/loop/loop.hpp"

#include "http/loop/listener.hpp"
#include "http/loop/socket_options.hpp"

#include <cerrno>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr auto linger_time = 500ms;
// A lingering connection's socket is first left unread, its peer's end included, for this long: most
// clients end their side within it, and the loop then learns it with one read, at a wake that does many
// at once, rather than in a wake of its own for each.
constexpr auto linger_check_after = 10ms;
constexpr auto idle_before_trim = 1s;
// The most connections a loop that shares the listener accepts for one report that some wait. The
// kernel wakes a loop for each connection that arrives: one that took a whole burst would serve it
// alone, slower, and leave the loops woken for the rest to find none (with no limit, 4 loops under new
// connections took 70,000 a second, with 30,000 wakes; with 8, 100,000, with 13,000). A loop alone
// takes all that wait, as a crowd's clients come in faster so.
constexpr int accepts_at_a_time = 8;

} // namespace

loop::loop(const router& routes, int accept_flags) : accept_flags_(accept_flags), spares_(routes, budget_) {}

void loop::listen(const listener& l, acceptor& to, bool shared) {
    listener_ = l.fd;
    acceptor_ = &to;
    listener_shared_ = shared;
    accept_ready();
}

std::optional<failure> loop::run() {
    bool idle = false; // the last wait ended at its time limit, with nothing to report
    const auto read_on = [this](holding& h) {
        connection& c = static_cast<connection&>(h);
        receive(c);
        free_if_done(c); // closed, should it fail to read on
    };
    while (!stopped_) {
        budget_.release_by_room(read_on);
        std::optional<std::chrono::milliseconds> limit;
        // The clock is read only while something waits for it.
        if (!linger_checks_.empty() || !lingering_.empty() || back_off_until_ || budget_.timed()) {
            const clock::time_point now = clock::now();
            expire_lingers(now);
            if (budget_.timed()) {
                const bool sweep = now >= budget_.next_sweep();
                budget_.release(now, idle, read_on);
                end_for_memory(nullptr); // a sweep may have made stalled clients candidates
                // Short of memory, what the refused and the closed freed goes back to the system at
                // each sweep, rather than only once the crowd has gone.
                if (sweep && short_of_memory() && spares_.enough_freed())
                    spares_.trim();
            }
            // Room made for those waiting to be accepted lets them in at once.
            if (back_off_until_ && (*back_off_until_ <= now || (backlogged_ && budget_.admits()))) {
                // The loop takes its turn again: connections that came meanwhile, if the other loops
                // have left any, and then those that arrive.
                back_off_until_.reset();
                accept_ready();
            }
            limit = time_left(now);
        }
        const bool trim = spares_.trim_due() && (!limit || *limit >= idle_before_trim);
        if (trim)
            limit = idle_before_trim;
        idle = !wait(limit);
        if (idle && trim) {
            spares_.trim_when_idle();
            memory_given_back();
        }
    }
    return failed_;
}

std::optional<std::chrono::milliseconds> loop::time_left(clock::time_point now) const {
    std::optional<clock::time_point> next = back_off_until_;
    if (!linger_checks_.empty() && (!next || linger_checks_.front().kept < *next))
        next = linger_checks_.front().kept;
    if (!lingering_.empty() && (!next || lingering_.front().kept < *next))
        next = lingering_.front().kept;
    if (budget_.timed() && (!next || budget_.next_sweep() < *next))
        next = budget_.next_sweep();
    if (!next)
        return std::nullopt;
    return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(*next - now));
}

void loop::accept_ready() noexcept {
    if (back_off_until_ || stopped_ || !acceptor_)
        return;
    for (int taken = 0;;) {
        const bool admits = budget_.admits();
        if (admits == backlogged_) {
            backlogged_ = !admits;
            budget_.set_backlogged(backlogged_);
        }
        if (!admits) {
            // Taken again once the budget has ended stalled connections to make room, or at the next
            // sweep, once those already in hand have freed some memory.
            back_off(budget::sweep_every);
            return;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, accept_flags_);
        if (fd >= 0) {
            acceptor_->accepted(fd);
            adopt(fd);
            if (!listener_shared_ || ++taken < accepts_at_a_time)
                continue;
            // The rest are for the loops woken for them; this one is told again while any are left.
            if (auto f = await_connections(listener_))
                fail(*f);
            return;
        }
        const int e = errno;
        if (e == EAGAIN) {
            // All that waited is taken: the backend reports the next connection.
            if (auto f = await_connections(listener_))
                fail(*f);
            return;
        }
        const std::optional<std::chrono::milliseconds> wait = acceptor_->failed(e);
        if (!wait) {
            fail({"accept4", e});
            return;
        }
        if (*wait > 0ms) {
            back_off(*wait);
            return;
        }
    }
}

void loop::back_off(std::chrono::milliseconds wait) noexcept {
    back_off_until_ = clock::now() + wait;
    ignore_connections(listener_);
}

// Whether the client of a new connection has sent anything yet. The listener hands most connections
// over with their first bytes; one that stays silent for a second comes without, and holds nothing in
// the kernel until it sends. Asked only where the difference matters, once the loop holds half its
// budget: otherwise a new connection is counted as if its bytes had come.
bool loop::input_pending(int fd) const noexcept {
    if (budget_.held() <= budget_.limit() / 2)
        return true;
    int bytes = 0;
    return ::ioctl(fd, SIOCINQ, &bytes) != 0 || bytes > 0;
}

void loop::adopt(int fd) noexcept {
    connection* c = make_connection(fd);
    if (c == nullptr) {
        ::close(fd);
        return;
    }
    budget_.open(*c, input_pending(fd));
    c->start();
    free_if_done(*c);
}

void loop::receive(connection& c) {
    budget_.unstall(c);
    c.receiving = true;
    if (!arm(c, short_of_memory()))
        close(c);
}

void loop::stop_reading(connection& c) {
    c.receiving = false;
    if (!disarm(c))
        close(c);
}

// Paused while its replies go out: what it sends meanwhile waits in the kernel, and what it has not read
// of them too.
void loop::pause(connection& c) {
    stop_reading(c);
    if (c.closed)
        return;
    budget_.stall(c, holding::stall::unread_replies);
    end_for_memory(&c);
}

// A send that waits for room in the socket: the kernel holds up to its send bound of replies the client
// has not read, whatever the sends before moved while its window filled. The connection is paused as
// one whose input outgrew its replies, so that the budget counts what the kernel holds for it on both
// sides until they have gone out, and beyond the hard line a client that reads none of them for a
// sweep is reset. A client that reads, however slowly, reads on once they have gone.
void loop::send_waits(connection& c) noexcept {
    if (!c.closed)
        pause(c);
}

void loop::send(connection& c, std::string_view bytes, bool last) {
    // What a connection ends after is held back for its end to leave with it, in one segment (RFC
    // 9293, section 3.10.4: a FIN may ride on the last data). When the peer has ended its side, nothing
    // more can arrive, and a backend that can close the socket with them ends the connection here.
    if (!last || !c.peer_ended) {
        if (!transmit(c, bytes, last))
            close(c);
        return;
    }
    const last_bytes how = transmit_last(c, bytes);
    if (how != last_bytes::sending)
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

// The write side is shut, its end leaving behind the replies, and the socket is left unread until its
// check: what the peer sends meanwhile waits in the kernel, counted in the budget.
void loop::linger(connection& c) {
    shut_write(c);
    c.linger_ticket = linger_checks_.join(&c, clock::now() + linger_check_after);
    c.lingering = true;
    c.receiving = false;
    budget_.input_waits(c, true);
    if (!mute(c))
        close(c);
}

// What came is dropped. Once the peer's end is in, nothing more can arrive, and the connection closes;
// otherwise it is read on, to drop what comes, until its end or the end of its linger. A backend that
// checks by receiving reads on at once: its receive drops what came, and closes it at the peer's end.
void loop::check_linger(connection& c, clock::time_point due) noexcept {
    budget_.input_waits(c, false);
    const dropped d = check_by_receiving() ? dropped::more : drop_input(c.fd);
    if (d != dropped::end && d != dropped::failure) {
        try {
            c.linger_ticket = lingering_.join(&c, due - linger_check_after + linger_time);
            c.linger_checked = true;
            receive(c);
            return;
        } catch (...) {
        }
    }
    c.lingering = false; // its place is gone
    close(c);
}

void loop::shut_write(connection& c) noexcept { (void)::shutdown(c.fd, SHUT_WR); }

loop::dropped loop::drop_input(int fd) noexcept {
    char sink[16384];
    for (int i = 0; i < 4; ++i) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        if (n == 0)
            return dropped::end;
        return errno == EAGAIN ? dropped::all : dropped::failure;
    }
    return dropped::more;
}

void loop::close(connection& c) noexcept {
    if (c.closed)
        return;
    c.closed = true;
    c.receiving = false;
    stop_lingering(c);
    // Its memory is no longer its own: its session, once it is freed, is a spare or gone.
    budget_.close(c);
    cancel_io(c);
}

// What a connection holds is counted after each of its handlers. A partial head the loop is short of
// memory for waits for memory before it reads on, its buffer fitted to it; not one that a sweep has let
// out to learn whether its client is still there, until its head is finished.
void loop::account(connection& c) {
    hold(c);
    if (c.partial_head() == 0)
        c.released_by_sweep = false;
    if (!short_of_memory() || c.partial_head() == 0 || !c.receiving || c.closed || c.released_by_sweep)
        return;
    c.fit_input();
    hold(c);
    wait_for_memory(c);
}

void loop::hold(connection& c) {
    if (c.closed)
        return;
    const std::size_t bytes = c.footprint();
    if (bytes > 0 && bytes < c.bytes)
        spares_.freed(c.bytes - bytes); // fitted or refused (a session given back is counted there)
    budget_.hold(c, bytes, c.partial_head());
    end_for_memory(&c);
}

void loop::wait_for_memory(connection& c) {
    stop_reading(c);
    if (c.closed || c.waiting())
        return;
    // A connection that waits reads nothing: its backend tells when its peer ends or resets instead,
    // and then it reads on, to learn it and end.
    if (!watch_for_peer_end(c)) {
        close(c);
        return;
    }
    if (!budget_.stall(c, holding::stall::waiting_head)) {
        receive(c);
        return;
    }
    end_for_memory(&c);
}

// Ends the connections the budget names, until it names none. A refused head's memory is freed at once;
// its socket lingers as after any rejection with bytes unread, reading and dropping, which frees the
// kernel's buffers too. A client that reads none of its replies is reset, which frees what the kernel
// holds for it at once: replies it does not read would hold it for minutes.
void loop::end_for_memory(connection* current) noexcept {
    // Under the budget the budget names no one: nothing is asked of it on a request's way.
    if (ending_for_memory_ || !short_of_memory())
        return;
    ending_for_memory_ = true;
    spares_.drop_unkept(); // the loop's own reserve goes before any client's memory
    for (budget::ending e; (e = budget_.next_to_end()).who != nullptr;) {
        connection& c = static_cast<connection&>(*e.who);
        if (e.head)
            c.refuse_head();
        else
            abort(c);
        if (&c != current)
            free_if_done(c); // `current` is freed by its backend, if done, once its handler returns
    }
    ending_for_memory_ = false;
}

void loop::abort(connection& c) noexcept {
    reset_on_close(c.fd);
    // Wakes a send that waits for room, so that nothing of it is under way once it is closed.
    (void)::shutdown(c.fd, SHUT_RDWR);
    close(c);
}

void loop::peer_may_have_ended(connection& c) noexcept {
    if (c.waiting() && !c.closed)
        receive(c);
}

void loop::stop_lingering(connection& c) noexcept {
    if (!c.lingering)
        return;
    c.lingering = false;
    (c.linger_checked ? lingering_ : linger_checks_).leave(c.linger_ticket);
}

void loop::expire_lingers(clock::time_point now) noexcept {
    while (!linger_checks_.empty() && linger_checks_.front().kept <= now) {
        const clock::time_point due = linger_checks_.front().kept;
        connection* c = linger_checks_.pop();
        check_linger(*c, due);
        free_if_done(*c);
    }
    while (!lingering_.empty() && lingering_.front().kept <= now) {
        connection* c = lingering_.pop();
        c->lingering = false; // its place is gone
        close(*c);
        free_if_done(*c);
    }
}

void loop::received_in_buffer(connection& c, std::string_view bytes) noexcept {
    if (!c.closed && !c.lingering)
        c.copy_input(bytes);
}

std::span<char> loop::input_space(connection& c) noexcept {
    if (c.closed || c.lingering)
        return {};
    return c.input_space();
}

void loop::received_in_place(connection& c, std::size_t n) noexcept {
    if (!c.closed)
        c.commit_input(n);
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
    if (result < 0) {
        close(c); // the peer has gone
        return;
    }
    budget_.progress(c);
    c.sent(static_cast<std::size_t>(result));
}

} // namespace http
