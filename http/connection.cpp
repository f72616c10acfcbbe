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

// What a connection holds for its whole life. While it waits for a request with nothing in hand this
// is all it holds, and its task is not running.
struct connection {
    explicit connection(asio::io_context& loop) : sock(loop) {}
    socket_type sock;
    connection_memory memory;
};

// How long a connection that must not be reset waits, after shutting its write side, before it closes.
constexpr auto linger_time = std::chrono::milliseconds(500);

// Sessions of the connections that have something in hand. An idle connection gives its session back,
// so it holds no buffer while it waits; each loop thread keeps its own spare sessions.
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
    s->trim();
    if (spare_sessions.size() < max_spare_sessions)
        spare_sessions.push_back(std::move(s));
}

// Writes all of `out`, waiting for the socket whenever it is full. Returns false when the peer has
// gone; `waited` tells whether the task was suspended meanwhile.
asio::awaitable<bool> write_out(socket_type& sock, std::string& out, bool& waited) {
    const int fd = sock.native_handle();
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            co_return false;
        asio::error_code ec;
        co_await sock.async_wait(socket_type::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        waited = true;
        if (ec)
            co_return false;
    }
    out.clear();
    co_return true;
}

asio::awaitable<void> serve(std::unique_ptr<connection> c);

// Waits for the next bytes of an idle connection without a task: only the connection and the
// reactor's wait stand for it. The task starts again when bytes arrive.
void park(std::unique_ptr<connection> c) {
    socket_type& sock = c->sock;
    sock.async_wait(socket_type::wait_read, [c = std::move(c)](const asio::error_code& ec) mutable {
        if (ec)
            return;
        const auto loop = c->sock.get_executor();
        asio::co_spawn(loop, serve(std::move(c)), asio::detached);
    });
}

// Serves requests while bytes come in. Reads with non-blocking calls until the socket is empty and
// only then waits for readiness: the reactor reports readiness on edges, so a wait is safe only right
// after a read found nothing.
asio::awaitable<void> serve(std::unique_ptr<connection> c) {
    socket_type& sock = c->sock;
    const int fd = sock.native_handle();
    std::unique_ptr<session> s = take_session(c->memory);
    for (;;) {
        const session::next next = s->advance();
        if (next == session::next::read) {
            const std::span<char> space = s->input_space();
            const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
            if (n > 0) {
                s->commit(static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                s->end_of_input(false);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN) {
                s->end_of_input(true);
                continue;
            }
            // Nothing to read: write out what is pending before waiting on the peer.
            if (!s->output().empty()) {
                bool waited = false;
                if (!co_await write_out(sock, s->output(), waited))
                    break;
                if (waited)
                    continue; // readiness may have come and gone meanwhile: read again first
            }
            if (s->idle()) {
                c->memory = s->memory();
                give_back(std::move(s));
                park(std::move(c));
                co_return;
            }
            asio::error_code ec;
            co_await sock.async_wait(socket_type::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                break;
            continue;
        }
        bool waited = false;
        if (!co_await write_out(sock, s->output(), waited))
            break;
        if (next == session::next::write)
            continue;
        if (next == session::next::linger) {
            ::shutdown(fd, SHUT_WR);
            asio::steady_timer timer(sock.get_executor(), linger_time);
            asio::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
    }
    give_back(std::move(s));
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
    // Bytes may have come before the socket was registered, so the task reads before it first waits.
    asio::co_spawn(loop, serve(std::move(c)), asio::detached);
}

} // namespace http
