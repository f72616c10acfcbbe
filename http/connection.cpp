#include "http/connection.hpp"

#include "http/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace http {
namespace {

// Sockets bound to their loop's own executor type: smaller than the type-erased one.
using socket_type = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// How long a connection that must not be reset waits, after shutting its write side, before it closes.
constexpr auto linger_time = std::chrono::milliseconds(500);

// One accepted connection, for its whole life. While it waits for a request with nothing in hand it
// holds only its socket and a few flags: no session, no buffer and no task.
struct connection {
    explicit connection(asio::io_context& loop) : sock(loop) {}
    socket_type sock;
    connection_memory memory;
    std::unique_ptr<session> s;           // requests in hand, while there are any
    session::next end = session::next::read; // what to do once pending output is written
    bool socket_empty = false;            // the last read drained the socket, and nothing waited since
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
        const ssize_t n = ::send(c.sock.native_handle(), out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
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

// Serves everything that can be served without waiting: reads until the socket is drained, answers,
// writes. The reactor reports readiness on edges, and a new edge comes with every new byte, so a wait
// is safe once a read has left the socket empty and nothing has waited since.
outcome pump(connection& c) {
    for (;;) {
        if (c.end == session::next::read)
            c.end = c.s->advance();
        if (c.end == session::next::read) {
            if (!c.socket_empty) {
                const std::span<char> space = c.s->input_space();
                const ssize_t n = ::recv(c.sock.native_handle(), space.data(), space.size(), 0);
                if (n > 0) {
                    c.s->commit(static_cast<std::size_t>(n));
                    c.socket_empty = static_cast<std::size_t>(n) < space.size();
                } else if (n == 0) {
                    c.s->end_of_input(false);
                } else if (errno == EAGAIN) {
                    c.socket_empty = true;
                } else if (errno != EINTR) {
                    c.s->end_of_input(true);
                }
                continue;
            }
            // Nothing more to read: write out what is pending before waiting on the peer.
            switch (flush(c)) {
            case flushed::blocked: return outcome::write;
            case flushed::failed: return outcome::close;
            case flushed::done: break;
            }
            return c.s->idle() ? outcome::idle : outcome::read;
        }
        switch (flush(c)) {
        case flushed::blocked: return outcome::write;
        case flushed::failed: return outcome::close;
        case flushed::done: break;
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
    c->socket_empty = false;
    const outcome o = pump(*c);
    settle(std::move(c), o);
}

// Waits for the next bytes of an idle connection with only the socket and the reactor's wait.
void park(std::unique_ptr<connection> c) {
    socket_type& sock = c->sock;
    sock.async_wait(socket_type::wait_read, [c = std::move(c)](const asio::error_code& ec) mutable {
        if (!ec)
            run(std::move(c));
    });
}

// The connection's task, started when it must wait with a request in hand: waits for the socket (or
// for the lingering close), serves on after each wait, and ends when the connection is idle again or
// closes.
asio::awaitable<void> wait_with_request(std::unique_ptr<connection> c, outcome o) {
    asio::error_code ec;
    while (o == outcome::read || o == outcome::write) {
        co_await c->sock.async_wait(o == outcome::read ? socket_type::wait_read : socket_type::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            o = outcome::close;
            break;
        }
        c->socket_empty = false;
        o = pump(*c);
    }
    if (o == outcome::linger) {
        // Unread bytes at close would reset the connection and could destroy the reply before the
        // client read it: shut the write side and give the client time (RFC 9112, section 9.6).
        ::shutdown(c->sock.native_handle(), SHUT_WR);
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
    auto c = std::make_unique<connection>(loop);
    asio::error_code ec;
    c->sock.assign(ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    // Bytes may have come before the socket was registered with the reactor: read before waiting.
    run(std::move(c));
}

} // namespace http
