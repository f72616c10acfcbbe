#include "http/connection.hpp"

#include "http/readiness.hpp"
#include "http/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace http {
namespace {

// How long a connection that must not be reset waits, after shutting its write side, before it closes.
constexpr auto linger_time = std::chrono::milliseconds(500);

// What the socket holds for this layer to read. The reactor reports readiness on edges, and a new
// edge comes with every byte, end or reset that arrives after the event that woke the loop, so a
// socket known to hold nothing may be waited on without the reactor looking at it again.
enum class unread : unsigned char {
    // Read before waiting.
    unknown,
    // The last read took every byte and the kernel saw no end after them (TCP_INQ); a reset that came
    // with those bytes would show only on the next call.
    nothing_or_reset,
    // A read found the socket empty, or a send after the last read went out.
    nothing,
};

// One accepted connection, for its whole life. While it waits for a request with nothing in hand it
// holds only its socket, its pending readiness wait and a few flags: no session, no buffer and no task.
struct connection : readiness<connection> {
    connection(asio::io_context& loop, int fd, bool ipv6) : sock(loop), fd(fd), ipv6(ipv6) {}
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection() {
        if (!sock.is_open())
            ::close(fd);
    }
    static void readable(connection* c, bool live);
    reactor_socket sock; // registered with the reactor before the first wait, and owning fd from then on
    int fd;
    bool ipv6;
    connection_memory memory;
    std::unique_ptr<session> s;              // requests in hand, while there are any
    session::next end = session::next::read; // what to do once pending output is written
    unread input = unread::unknown;          // what the socket holds since the last read
};

// Sessions of the connections that have something in hand. An idle connection gives its session back;
// each loop thread keeps a few spare ones.
thread_local std::vector<std::unique_ptr<session>> spare_sessions;
constexpr std::size_t max_spare_sessions = 16;

std::unique_ptr<session> take_session(connection_memory memory) {
    std::unique_ptr<session> s;
    if (spare_sessions.empty()) {
        s = std::make_unique<session>();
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
    idle,   // nothing in hand: wait for a new request
    read,   // a request in hand needs more bytes
    write,  // the socket is full
    linger, // shut the write side and close 500 ms later
    close,  // close now
};

enum class flushed { done, blocked, failed };

// Writes pending output with non-blocking sends; a reply's head and body leave in one call.
flushed flush(connection& c) {
    std::string& out = c.s->output();
    std::size_t done = 0;
    flushed result = flushed::done;
    while (done < out.size()) {
        const ssize_t n = ::send(c.fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            if (c.input == unread::nothing_or_reset)
                c.input = unread::nothing; // a reset connection would have refused the send
        } else if (errno != EINTR) {
            result = errno == EAGAIN ? flushed::blocked : flushed::failed;
            break;
        }
    }
    if (done == out.size())
        out.clear();
    else
        out.erase(0, done);
    return result;
}

// Reads what the socket holds into the session's input, and notes what it leaves.
void receive(connection& c) {
    const std::span<char> space = c.s->input_space();
    iovec iov{space.data(), space.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(c.fd, &msg, 0);
    if (n > 0) {
        c.s->commit(static_cast<std::size_t>(n));
        // With TCP_INQ the kernel says how much is left, counting a pending end as one byte.
        c.input = unread::unknown;
        for (cmsghdr* m = CMSG_FIRSTHDR(&msg); m; m = CMSG_NXTHDR(&msg, m)) {
            int left = 0;
            if (m->cmsg_level == SOL_TCP && m->cmsg_type == TCP_CM_INQ) {
                std::memcpy(&left, CMSG_DATA(m), sizeof left);
                if (left == 0)
                    c.input = unread::nothing_or_reset;
            }
        }
    } else if (n == 0) {
        c.s->end_of_input(false);
    } else if (errno == EAGAIN) {
        c.input = unread::nothing;
    } else if (errno != EINTR) {
        c.s->end_of_input(true);
    }
}

// Serves everything that can be served without waiting: reads until the socket holds nothing, answers,
// writes.
outcome pump(connection& c) {
    for (;;) {
        if (c.end == session::next::read)
            c.end = c.s->advance();
        if (c.end == session::next::read) {
            if (c.input == unread::unknown) {
                receive(c);
                continue;
            }
            // Nothing more to read: write out what is pending before waiting on the peer.
            switch (flush(c)) {
            case flushed::blocked:
                return outcome::write;
            case flushed::failed:
                return outcome::close;
            case flushed::done:
                break;
            }
            if (!c.s->idle())
                return outcome::read; // the wait re-arms the socket, which shows a reset
            // An idle wait does not re-arm. A socket registered from now on is looked at when it
            // is registered; else make sure no reset is left unseen.
            if (c.input == unread::nothing_or_reset && c.sock.is_open()) {
                c.input = unread::unknown;
                continue;
            }
            return outcome::idle;
        }
        switch (flush(c)) {
        case flushed::blocked:
            return outcome::write;
        case flushed::failed:
            return outcome::close;
        case flushed::done:
            break;
        }
        if (c.end == session::next::write) {
            c.end = session::next::read;
            continue;
        }
        return c.end == session::next::linger ? outcome::linger : outcome::close;
    }
}

void settle(std::unique_ptr<connection> c, outcome o);

// Serves a connection whose socket may have bytes for it.
void run(std::unique_ptr<connection> c) {
    if (!c->s)
        c->s = take_session(c->memory);
    c->input = unread::unknown;
    const outcome o = pump(*c);
    settle(std::move(c), o);
}

// Registers the socket with the reactor before its first wait; a connection whose first read brings all
// it will send (one request, then close) never needs it. Tells whether it was registered just now.
std::optional<bool> register_once(connection& c) {
    if (c.sock.is_open())
        return false;
    asio::error_code ec;
    c.sock.adopt(c.ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), c.fd, ec);
    if (ec)
        return std::nullopt;
    return true;
}

// Waits for the next bytes of an idle connection. The pending wait owns the connection.
void park(std::unique_ptr<connection> c) {
    const std::optional<bool> registered_now = register_once(*c);
    if (!registered_now)
        return; // closes
    connection& waiting = *c.release();
    waiting.sock.wait_readable(waiting, *registered_now);
}

void connection::readable(connection* c, bool live) {
    std::unique_ptr<connection> owned(c);
    if (live)
        run(std::move(owned));
}

// The connection's task, started when it must wait with a request in hand: waits for the socket (or
// for the lingering close), serves on after each wait, and ends when the connection is idle again or
// closes.
asio::awaitable<void> wait_with_request(std::unique_ptr<connection> c, outcome o) {
    asio::error_code ec;
    while (o == outcome::read || o == outcome::write) {
        if (!register_once(*c)) {
            o = outcome::close;
            break;
        }
        co_await c->sock.async_wait(o == outcome::read ? reactor_socket::wait_read
                                                       : reactor_socket::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            o = outcome::close;
            break;
        }
        c->input = unread::unknown;
        o = pump(*c);
    }
    if (o == outcome::linger) {
        // Unread bytes at close would reset the connection and could destroy the reply before the
        // client read it: shut the write side and give the client time (RFC 9112, section 9.6).
        ::shutdown(c->fd, SHUT_WR);
        asio::steady_timer timer(c->sock.get_executor(), linger_time);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        o = outcome::close;
    }
    settle(std::move(c), o);
}

void settle(std::unique_ptr<connection> c, outcome o) {
    switch (o) {
    case outcome::idle:
        c->memory = c->s->memory();
        give_back(std::move(c->s));
        park(std::move(c));
        return;
    case outcome::close:
        give_back(std::move(c->s));
        return; // closes the socket
    default: {
        const auto loop = c->sock.get_executor();
        asio::co_spawn(loop, wait_with_request(std::move(c), o), asio::detached);
        return;
    }
    }
}

} // namespace

void start_connection(asio::io_context& loop, int fd, bool ipv6) {
    run(std::make_unique<connection>(loop, fd, ipv6));
}

} // namespace http
