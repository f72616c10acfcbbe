#include "http/loop/connection.hpp"

#include "http/loop/log.hpp"
#include "http/protocol/session.hpp"

#include <asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace http {
namespace {

// How long a connection that must not be reset waits, after shutting its write side, before it closes.
constexpr auto linger_time = std::chrono::milliseconds(500);

// What the socket holds for this layer to read. The poller reports readiness on edges, and a new edge
// comes with every byte, end or reset that arrives after the loop took the event that woke it, so a
// socket known to hold nothing may be waited on without looking at it again.
enum class unread : unsigned char {
    unknown, // read before waiting
    nothing, // a read found the socket empty, or took less than it could and no end or reset had come
};

// What a connection waits for.
enum class waiting : unsigned char { nothing, input, output };

// The call a connection has in its loop's batch. The batch completes every call before the loop waits
// again, so a connection with a call queued never sees an event.
enum class queued_call : unsigned char { none, recv, send };

// One accepted connection, for its whole life: the connection's task, run by its loop whenever its
// socket is ready for what it waits for. While it waits for a request with nothing in hand it holds
// only its socket and a few flags: no session, no buffer.
struct connection : pollable {
    connection(poller& p, int fd) : pollable(&on_event, &on_done), home(p), fd(fd) {
        home.attach(*this);
        home.count_in();
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection() {
        home.detach(*this);
        ::close(fd);
        home.count_out();
    }
    static void on_event(pollable* p, std::uint32_t events) noexcept;
    static void on_done(pollable* p, int result) noexcept;

    poller& home;
    int fd;
    bool registered = false; // in the poller's epoll set, until the socket closes
    waiting waits = waiting::nothing;
    unread input = unread::unknown;         // what the socket holds since the last read
    bool short_read_unsure = false;         // the event that woke it reported an end, a reset or urgent data
    queued_call queued = queued_call::none; // in the loop's batch
    std::uint32_t queued_space = 0;         // the size of the queued read
    connection_memory memory;
    session::next end = session::next::read;    // what to do once pending output is written
    std::unique_ptr<session> s;                 // requests in hand, while there are any
    std::unique_ptr<asio::steady_timer> linger; // while it waits to close, its write side shut
};

// Sessions of the connections that have something in hand. An idle connection gives its session back;
// each loop thread keeps a few spare ones.
thread_local std::vector<std::unique_ptr<session>> spare_sessions;
constexpr std::size_t max_spare_sessions = batch::limit;

std::unique_ptr<session> take_session(const router& routes, connection_memory memory) {
    std::unique_ptr<session> s;
    if (spare_sessions.empty()) {
        s = std::make_unique<session>(routes);
    } else {
        s = std::move(spare_sessions.back());
        spare_sessions.pop_back();
    }
    s->start(memory);
    return s;
}

void give_back(std::unique_ptr<session> s) {
    if (!s)
        return;
    s->trim();
    if (spare_sessions.size() < max_spare_sessions)
        spare_sessions.push_back(std::move(s));
}

// What a connection waits for after serving all it could without waiting.
enum class outcome {
    queued, // a read or a send is in the loop's batch: go on with its result
    idle,   // nothing in hand: wait for a new request
    read,   // a request in hand needs more bytes
    write,  // the socket is full
    linger, // shut the write side and close 500 ms later
    close,  // close now
};

enum class flushed {
    done,    // all of it
    partly,  // some of it; the socket may take more
    blocked, // the socket is full
    failed,  // the connection is broken
    queued,  // a send is in the loop's batch
};

// Takes the result of a send of the pending output: bytes sent, or -errno.
flushed sent(connection& c, long result) {
    std::string& out = c.s->output();
    if (result >= 0) {
        const auto n = static_cast<std::size_t>(result);
        if (n == out.size()) {
            out.clear();
            return flushed::done;
        }
        out.erase(0, n);
        return flushed::partly;
    }
    if (result == -EINTR)
        return flushed::partly;
    return result == -EAGAIN ? flushed::blocked : flushed::failed;
}

// Writes pending output with non-blocking sends, queued in the loop's batch where it can be; a reply's
// head and body leave in one call. Output the connection ends after is held back for the end of the
// stream to leave with it, in one segment (RFC 9293, section 3.10.4: a FIN may ride on the last data).
flushed flush(connection& c) {
    const bool last = c.end == session::next::close || c.end == session::next::linger;
    const int flags = MSG_NOSIGNAL | (last ? MSG_MORE : 0);
    for (;;) {
        const std::string& out = c.s->output();
        if (out.empty())
            return flushed::done;
        if (c.home.io().queue_send(c, c.fd, out, flags)) {
            c.queued = queued_call::send;
            return flushed::queued;
        }
        const ssize_t n = ::send(c.fd, out.data(), out.size(), flags);
        const flushed f = sent(c, n < 0 ? -errno : n);
        if (f != flushed::partly)
            return f;
    }
}

// Takes the result of a read into `space` bytes of input room: bytes read, or -errno. A read that takes
// less than it could has taken every byte that had come, unless an end, a reset or an urgent byte (at
// which a read stops) came before the loop took its event: then it reads on until the socket says it
// is empty. What comes after raises a new edge, and the poller looks at a socket when it adds it.
void took(connection& c, long result, std::size_t space) {
    if (result > 0) {
        const auto n = static_cast<std::size_t>(result);
        c.input = n < space && !c.short_read_unsure ? unread::nothing : unread::unknown;
        c.s->commit(n, c.input == unread::nothing);
    } else if (result == 0) {
        c.s->end_of_input(false);
    } else if (result == -EAGAIN) {
        c.input = unread::nothing;
        c.s->commit(0, true);
    } else if (result != -EINTR) {
        c.s->end_of_input(true);
    }
}

// Reads what the socket holds into the session's input, in the loop's batch where it can. False if the
// read was queued.
bool receive(connection& c) {
    const std::span<char> space = c.s->input_space();
    if (c.home.io().queue_recv(c, c.fd, space)) {
        c.queued = queued_call::recv;
        c.queued_space = static_cast<std::uint32_t>(space.size());
        return false;
    }
    const ssize_t n = ::recv(c.fd, space.data(), space.size(), 0);
    took(c, n < 0 ? -errno : n, space.size());
    return true;
}

// Serves everything that can be served without waiting: reads until the socket holds nothing, answers,
// writes. `written`: the pending output has just been written out.
outcome pump(connection& c, bool written = false) {
    for (;;) {
        if (!written) {
            if (c.end == session::next::read) {
                c.end = c.s->advance();
                for (unsigned n = c.s->take_semicolon_warnings(); n > 0; --n)
                    log(semicolon_warning);
            }
            if (c.end == session::next::read && c.input == unread::unknown) {
                if (!receive(c))
                    return outcome::queued;
                continue;
            }
            // Write out what is pending: before waiting on the peer, or before going on as the session
            // says.
            switch (flush(c)) {
            case flushed::queued:
                return outcome::queued;
            case flushed::blocked:
                return outcome::write;
            case flushed::failed:
                return outcome::close;
            case flushed::done:
            case flushed::partly:
                break;
            }
        }
        written = false;
        switch (c.end) {
        case session::next::read:
            return c.s->idle() ? outcome::idle : outcome::read;
        case session::next::write:
            c.end = session::next::read;
            continue;
        case session::next::linger:
            return outcome::linger;
        case session::next::close:
            return outcome::close;
        }
    }
}

void settle(connection* c, outcome o);

// A fault while serving a connection (a failed allocation, above all) ends that connection and only
// it: its loop and every other connection go on. Nothing of it is logged. A connection never faults
// with a call in its loop's batch: it queues one as the last thing it does before it waits.
template <class Work>
void guarded(connection* c, Work&& work) noexcept {
    try {
        work();
    } catch (...) {
        c->s.reset();
        delete c;
    }
}

// Serves a connection whose socket may be ready.
void run(connection* c) {
    if (!c->s)
        c->s = take_session(c->home.routes(), c->memory);
    c->input = unread::unknown;
    settle(c, pump(*c));
}

void connection::on_done(pollable* p, int result) noexcept {
    auto* c = static_cast<connection*>(p);
    guarded(c, [c, result] {
        if (std::exchange(c->queued, queued_call::none) == queued_call::recv) {
            took(*c, result, c->queued_space);
            settle(c, pump(*c));
            return;
        }
        const flushed f = sent(*c, result);
        if (f == flushed::blocked)
            settle(c, outcome::write);
        else if (f == flushed::failed)
            settle(c, outcome::close);
        else
            settle(c, pump(*c, f == flushed::done));
    });
}

// While a connection lingers, what the peer still sends is read and dropped, and the connection closes
// as soon as the peer has closed. Each wake reads a bounded amount: a peer that keeps sending is cut
// off by the timer, not by this loop.
void discard(connection* c) {
    char sink[16384];
    for (int i = 0; i < 4; ++i) {
        const ssize_t n = ::recv(c->fd, sink, sizeof sink, 0);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        delete c; // the peer has closed, or the connection is broken
        return;
    }
}

void connection::on_event(pollable* p, std::uint32_t events) noexcept {
    auto* c = static_cast<connection*>(p);
    if (events == 0) {
        delete c; // the loop is going away
        return;
    }
    const std::uint32_t wakes = c->waits == waiting::input
                                    ? EPOLLIN | EPOLLRDHUP | EPOLLPRI | EPOLLERR | EPOLLHUP
                                : c->waits == waiting::output ? EPOLLOUT | EPOLLERR | EPOLLHUP
                                                              : 0;
    if (!(events & wakes))
        return;
    if (c->linger) {
        discard(c);
        return;
    }
    c->waits = waiting::nothing;
    c->short_read_unsure = events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP | EPOLLPRI);
    guarded(c, [c] { run(c); });
}

// Waits for the socket: registers it on its first wait (a connection whose first read brings all it
// sends, one request and then its end, never needs to), and from then on only notes what it waits for.
// False if the connection could not wait and was closed.
bool await(connection* c, waiting w) {
    if (!c->registered) {
        if (c->home.add(c->fd, *c, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI) != 0) {
            delete c;
            return false;
        }
        c->registered = true;
    }
    c->waits = w;
    return true;
}

void settle(connection* c, outcome o) {
    switch (o) {
    case outcome::queued:
        return;
    case outcome::idle:
        c->memory = c->s->memory();
        give_back(std::move(c->s));
        await(c, waiting::input);
        return;
    case outcome::read:
        await(c, waiting::input);
        return;
    case outcome::write:
        await(c, waiting::output);
        return;
    case outcome::linger: {
        // Closing with unread bytes would reset the connection and could destroy the reply before the
        // client read it: shut the write side and give the client time (RFC 9112, section 9.6).
        give_back(std::move(c->s));
        ::shutdown(c->fd, SHUT_WR);
        c->linger = std::make_unique<asio::steady_timer>(c->home.loop(), linger_time);
        c->linger->async_wait([c](const asio::error_code& ec) {
            if (!ec)
                delete c;
        });
        if (await(c, waiting::input))
            discard(c);
        return;
    }
    case outcome::close:
        give_back(std::move(c->s));
        delete c;
        return;
    }
}

} // namespace

void start_connection(poller& p, int fd) noexcept {
    connection* c = nullptr;
    try {
        c = new connection(p, fd);
    } catch (...) {
        ::close(fd);
        return;
    }
    guarded(c, [c] { run(c); });
    p.complete_queued();
}

} // namespace http
