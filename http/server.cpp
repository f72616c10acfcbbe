#include "http/server.hpp"

#include "http/connection.hpp"
#include "http/listener.hpp"
#include "http/log.hpp"
#include "http/process.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace http {
namespace {

using namespace std::chrono_literals;

// One event loop per core the process may run on, each on its own thread. The loops share nothing:
// every connection lives on one loop from accept to close.
class loop_pool {
public:
    explicit loop_pool(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            loops_.push_back(std::make_unique<asio::io_context>(ASIO_CONCURRENCY_HINT_UNSAFE_IO));
            // The reactor opens its descriptors when the loop's first socket is made. Make one now:
            // at the open-files limit the loop could not start serving later.
            asio::ip::tcp::socket make_reactor(*loops_.back());
        }
        for (auto& loop : loops_)
            threads_.emplace_back([&ctx = *loop] {
                auto work = asio::make_work_guard(ctx);
                for (;;) {
                    try {
                        ctx.run();
                        return;
                    } catch (...) {
                        // A failure inside one connection's task ends that task only.
                    }
                }
            });
    }
    loop_pool(const loop_pool&) = delete;
    loop_pool& operator=(const loop_pool&) = delete;
    ~loop_pool() {
        for (auto& loop : loops_)
            loop->stop();
        for (auto& t : threads_)
            t.join();
    }

    /// Hands an accepted socket to the next loop in turn.
    void hand_over(int fd, bool ipv6) {
        asio::io_context& loop = *loops_[next_];
        next_ = (next_ + 1) % loops_.size();
        asio::post(loop, [&loop, fd, ipv6] { start_connection(loop, fd, ipv6); });
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

// The number of cores this process may run on, as its CPU affinity mask gives it.
std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// TCP_NODELAY, and keep-alive probes after 15 s idle and every 15 s after; failures are ignored.
void configure(int fd) {
    const int on = 1, period = 15;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, const listener& l, loop_pool& loops,
                                  error& result) {
    const int fd = acceptor.native_handle();
    asio::steady_timer timer(acceptor.get_executor());
    std::chrono::milliseconds delay{0};
    for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) {
            delay = 0ms;
            configure(c);
            loops.hand_over(c, l.ipv6);
            continue;
        }
        const int e = errno;
        if (e == EINTR || e == ECONNABORTED)
            continue;
        asio::error_code ec;
        if (e == EAGAIN) {
            co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
            if (!ec)
                continue;
            result = error{accept_error_text(l.address(), ec.value())};
            co_return;
        }
        if (e == EMFILE || e == ENFILE || e == ETIMEDOUT) {
            delay = next_accept_delay(delay);
            log("http: Accept error: " + accept_error_text(l.address(), e) + "; retrying in " + format_delay(delay));
            timer.expires_after(delay);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        result = error{accept_error_text(l.address(), e)};
        co_return;
    }
}

} // namespace

std::string accept_error_text(std::string_view listener_address, int errnum) {
    std::string text = "accept tcp ";
    text.append(listener_address);
    text.append(": accept4: ");
    text.append(describe(errnum));
    return text;
}

std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds previous) {
    if (previous == 0ms)
        return 5ms;
    return std::min(previous * 2, std::chrono::milliseconds(1s));
}

std::string format_delay(std::chrono::milliseconds d) {
    if (d >= 1s && d % 1s == 0ms)
        return std::to_string(d / 1s) + "s";
    return std::to_string(d.count()) + "ms";
}

error listen_and_serve(std::string_view address) {
    prepare_process();
    // Only the ":port" form is served: every local address, numeric port, no name lookup.
    const std::string_view port_text = address.substr(address.rfind(':') + 1);
    unsigned port = 0;
    for (const char c : port_text)
        port = c >= '0' && c <= '9' && port < 65536 ? port * 10 + static_cast<unsigned>(c - '0') : 65536;
    if (!address.starts_with(':') || port_text.empty() || port > 65535)
        return error{"listen tcp " + std::string(address) + ": invalid address"};

    listener l;
    if (auto err = open_listener(static_cast<std::uint16_t>(port), l))
        return *err;

    asio::io_context accept_context(1);
    asio::ip::tcp::acceptor acceptor(accept_context);
    asio::error_code ec;
    acceptor.assign(l.ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), l.fd, ec);
    if (ec) {
        ::close(l.fd);
        return error{"listen tcp " + std::string(address) + ": " + describe(ec.value())};
    }

    loop_pool loops(usable_cores());
    error result;
    asio::co_spawn(accept_context, accept_loop(acceptor, l, loops, result), asio::detached);
    accept_context.run();
    acceptor.close(ec);
    return result;
}

} // namespace http
