#include "http/loop/loop.hpp"

#include "http/loop/connection.hpp"
#include "http/loop/epoll_loop.hpp"
#include "http/loop/ring_loop.hpp"

#include <liburing.h>

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <malloc.h>
#include <initializer_list>
#include <sys/utsname.h>

namespace http {

std::optional<std::chrono::milliseconds> accept_waiting(int listener, int flags, acceptor& to) noexcept {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, flags);
        if (fd >= 0) {
            to.accepted(fd);
            continue;
        }
        const int e = errno;
        if (e == EAGAIN)
            return std::chrono::milliseconds(0);
        const std::optional<std::chrono::milliseconds> wait = to.failed(e);
        if (!wait || *wait > std::chrono::milliseconds(0))
            return wait;
    }
}

namespace {
constexpr std::size_t max_spare_sessions = 16;
constexpr auto linger_time = std::chrono::milliseconds(500);
} // namespace

loop::loop(const router& routes) : routes_(routes) {
    // Room for every spare up front: giving a session back never allocates.
    spare_sessions_.reserve(max_spare_sessions);
}

void loop::count_out() {
    constexpr std::size_t crowd_size = 1024;
    if (--connections_ == 0 && crowd_ >= crowd_size)
        trim_heap();
}

std::unique_ptr<session> loop::take_session() {
    if (spare_sessions_.empty())
        return std::make_unique<session>(routes_);
    std::unique_ptr<session> s = std::move(spare_sessions_.back());
    spare_sessions_.pop_back();
    return s;
}

void loop::give_back(std::unique_ptr<session> s) noexcept {
    if (!s)
        return;
    s->trim();
    if (spare_sessions_.size() < max_spare_sessions) {
        spare_sessions_.push_back(std::move(s));
        return;
    }
    s.reset();
    ++sessions_freed_;
}

void loop::linger(connection& c) {
    if (c.io.lingering)
        return;
    shut(c);
    c.io.lingering = true;
    c.linger = {std::chrono::steady_clock::now() + linger_time, lingering_last_, nullptr};
    (lingering_last_ ? lingering_last_->linger.next : lingering_first_) = &c;
    lingering_last_ = &c;
    receive(c); // to see the peer's end
}

void loop::stop_lingering(connection& c) noexcept {
    if (!c.io.lingering)
        return;
    c.io.lingering = false;
    (c.linger.previous ? c.linger.previous->linger.next : lingering_first_) = c.linger.next;
    (c.linger.next ? c.linger.next->linger.previous : lingering_last_) = c.linger.previous;
}

std::optional<std::chrono::milliseconds> loop::expire_lingers() noexcept {
    if (!lingering_first_)
        return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    while (lingering_first_ && lingering_first_->linger.until <= now) {
        connection& c = *lingering_first_;
        stop_lingering(c);
        close(c);
        settle(c);
    }
    if (!lingering_first_)
        return std::nullopt;
    return std::chrono::ceil<std::chrono::milliseconds>(lingering_first_->linger.until - now);
}

void loop::trim_heap() {
    crowd_ = 0;
    sessions_freed_ = 0;
    ::malloc_trim(0);
}

loop::kind loop::probe() {
    // Multishot receives into provided buffers need Linux 6.0.
    int major = 0, minor = 0;
    if (utsname u{}; ::uname(&u) == 0)
        std::sscanf(u.release, "%d.%d", &major, &minor);
    if (major < 6)
        return kind::epoll;
    io_uring ring{};
    if (::io_uring_queue_init(8, &ring, 0) != 0)
        return kind::epoll; // refused: a seccomp filter, or kernel.io_uring_disabled
    bool usable = false;
    if (io_uring_probe* p = ::io_uring_get_probe_ring(&ring)) {
        usable = true;
        for (const int op : {IORING_OP_ACCEPT, IORING_OP_RECV, IORING_OP_SEND, IORING_OP_TIMEOUT,
                             IORING_OP_ASYNC_CANCEL, IORING_OP_MSG_RING})
            usable = usable && ::io_uring_opcode_supported(p, op);
        ::io_uring_free_probe(p);
    }
    ::io_uring_queue_exit(&ring);
    return usable ? kind::ring : kind::epoll;
}

std::unique_ptr<loop> loop::make(kind k, const router& routes) {
    if (k == kind::ring)
        return std::make_unique<ring_loop>(routes);
    return std::make_unique<epoll_loop>(routes);
}

} // namespace http
