#include "http/loop/server.hpp"

#include "http/loop/connection.hpp"
#include "http/loop/listener.hpp"
#include "http/loop/log.hpp"
#include "http/loop/poller.hpp"
#include "http/loop/process.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace http {
namespace {

using namespace std::chrono_literals;

// One event loop: an Asio io_context, run by one thread, and the epoll set of its sockets.
struct event_loop {
    explicit event_loop(const router& routes) : context(ASIO_CONCURRENCY_HINT_UNSAFE_IO), sockets(context, routes) {}
    asio::io_context context;
    poller sockets;
};

// One event loop per core the process may run on. The entry thread runs the first, beside the accept
// loop; each other loop has a thread of its own. The loops share nothing: every connection lives on
// one loop from accept to close.
class loop_pool {
public:
    loop_pool() = default;
    loop_pool(const loop_pool&) = delete;
    loop_pool& operator=(const loop_pool&) = delete;
    ~loop_pool() {
        for (auto& loop : loops_)
            loop->context.stop();
        for (auto& t : threads_)
            t.join();
    }

    /// Opens `n` loops serving with `routes`, and starts a thread for each but the first. All
    /// descriptors a loop needs are opened here: at the open-files limit a loop could not start
    /// serving later. Fails with the call that failed and the system's description.
    [[nodiscard]] std::optional<error> open(std::size_t n, const router& routes) {
        try {
            for (std::size_t i = 0; i < n; ++i) {
                loops_.push_back(std::make_unique<event_loop>(routes));
                if (auto err = loops_.back()->sockets.open())
                    return err;
            }
        } catch (const std::system_error& e) {
            // Asio's reactor names the call that failed ("epoll", "eventfd", "timerfd").
            return error{std::string(e.what()).substr(0, std::string_view(e.what()).find(':')) + ": " +
                         describe(e.code().value())};
        } catch (const std::bad_alloc&) {
            return error{describe(ENOMEM)};
        }
        for (std::size_t i = 1; i < n; ++i) {
            try {
                threads_.emplace_back([&ctx = loops_[i]->context] {
                    auto work = asio::make_work_guard(ctx);
                    ctx.run();
                });
            } catch (const std::system_error& e) {
                return error{"pthread_create: " + describe(e.code().value())};
            }
        }
        return std::nullopt;
    }

    /// The loop the entry thread runs.
    event_loop& first() { return *loops_.front(); }

    /// Runs the first loop on the calling thread until it is stopped.
    void run_first() { first().context.run(); }

    /// Hands an accepted socket to the next loop in turn. Called on the first loop's thread, which
    /// serves its own share at once. A socket that cannot be handed over is closed.
    void hand_over(int fd) noexcept {
        event_loop& loop = *loops_[next_];
        next_ = (next_ + 1) % loops_.size();
        if (&loop == &first()) {
            start_connection(loop.sockets, fd);
            return;
        }
        try {
            asio::post(loop.context, [&sockets = loop.sockets, fd]() noexcept { start_connection(sockets, fd); });
        } catch (...) {
            ::close(fd);
        }
    }

private:
    std::vector<std::unique_ptr<event_loop>> loops_;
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

// The options every connection gets: TCP_NODELAY, and keep-alive probes after 15 s idle and every 15 s
// after. Failures are ignored.
//
// Linux gives an accepted socket the TCP options of its listener, so all but SO_KEEPALIVE are set on
// the listener once. SO_KEEPALIVE is set on each connection: inherited, its timer would be started
// while the kernel completes the handshake, on behalf of the client.
struct option {
    int level, name, value;
};
constexpr option listener_options[] = {
    {IPPROTO_TCP, TCP_NODELAY, 1},
    {IPPROTO_TCP, TCP_KEEPIDLE, 15},
    {IPPROTO_TCP, TCP_KEEPINTVL, 15},
};
constexpr option keep_alive{SOL_SOCKET, SO_KEEPALIVE, 1};

void set(int fd, const option& o) { (void)::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value); }

// Whether `fd` carries every listener option that `listening` carries.
bool inherited(int fd, int listening) {
    for (const option& o : listener_options) {
        int mine = 0, theirs = 0;
        socklen_t len = sizeof mine;
        const bool listener_has =
            ::getsockopt(listening, o.level, o.name, &theirs, &len) == 0 && theirs == o.value;
        len = sizeof mine;
        if (listener_has && (::getsockopt(fd, o.level, o.name, &mine, &len) != 0 || mine != o.value))
            return false;
    }
    return true;
}

// The accept loop, on the first loop: accepts until the backlog is empty, then waits for the listener
// in the loop's poller; backs off on temporary failures; ends the first loop on any other failure,
// leaving its error number in failed().
class accept_loop : public pollable {
public:
    accept_loop(const listener& l, loop_pool& loops)
        : pollable(&on_event), listener_(l), loops_(loops), timer_(loops.first().context) {
        for (const option& o : listener_options)
            set(l.fd, o);
    }
    accept_loop(const accept_loop&) = delete;
    accept_loop& operator=(const accept_loop&) = delete;
    ~accept_loop() { loops_.first().sockets.detach(*this); }

    /// Registers the listener with the first loop's poller and accepts what is waiting.
    [[nodiscard]] std::optional<error> start() {
        loops_.first().sockets.attach(*this);
        if (const int e = loops_.first().sockets.add(listener_.fd, *this, EPOLLIN))
            return error{describe(e)};
        accept_all();
        return std::nullopt;
    }

    /// The error number that ended accepting, or 0.
    int failed() const { return failed_; }

private:
    static void on_event(pollable* p, std::uint32_t events) noexcept {
        auto* self = static_cast<accept_loop*>(p);
        if (events != 0 && !self->backing_off_) // after a back-off it accepts all that came meanwhile
            self->accept_all();
    }

    void accept_all() noexcept {
        for (;;) {
            const int c = ::accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c >= 0) {
                delay_ = 0ms;
                if (options_ == carried::unchecked)
                    options_ = inherited(c, listener_.fd) ? carried::yes : carried::no;
                if (options_ == carried::no)
                    for (const option& o : listener_options)
                        set(c, o);
                set(c, keep_alive);
                loops_.hand_over(c);
                continue;
            }
            const int e = errno;
            if (e == EINTR || e == ECONNABORTED)
                continue;
            if (e == EAGAIN)
                return; // the poller reports the next connection
            if (e == EMFILE || e == ENFILE || e == ETIMEDOUT) {
                back_off(e);
                return;
            }
            failed_ = e;
            loops_.first().context.stop();
            return;
        }
    }

    void back_off(int e) noexcept {
        delay_ = next_accept_delay(delay_);
        try {
            log("http: Accept error: " + accept_error_text(listener_.address(), e) + "; retrying in " +
                format_delay(delay_));
        } catch (const std::bad_alloc&) {
            // No memory for the line: the wait goes on without it.
        }
        try {
            timer_.expires_after(delay_);
            timer_.async_wait([this](const asio::error_code& ec) noexcept {
                if (ec)
                    return;
                backing_off_ = false;
                accept_all();
            });
            backing_off_ = true;
        } catch (...) {
            // No memory for the wait: the next connection to arrive tries again.
        }
    }

    const listener& listener_;
    loop_pool& loops_;
    asio::steady_timer timer_;
    std::chrono::milliseconds delay_{0};
    bool backing_off_ = false;
    int failed_ = 0;
    enum class carried { unchecked, yes, no } options_ = carried::unchecked;
};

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
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (!address.starts_with(':') || port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size())
        return error{"listen tcp " + std::string(address) + ": invalid address"};

    listener l;
    if (auto err = open_listener(port, l))
        return *err;

    int failed = 0;
    {
        loop_pool loops;
        if (auto err = loops.open(usable_cores(), default_router())) {
            ::close(l.fd);
            return error{"listen tcp " + std::string(address) + ": " + err->text};
        }
        accept_loop acceptor(l, loops);
        if (auto err = acceptor.start()) {
            ::close(l.fd);
            return error{"listen tcp " + std::string(address) + ": " + err->text};
        }
        loops.run_first();
        failed = acceptor.failed();
    }
    ::close(l.fd);
    return error{accept_error_text(l.address(), failed)};
}

} // namespace http
