#include "http/loop/epoll_loop.hpp"

#include "http/loop/connection.hpp"
#include "http/loop/listener.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http {
namespace {

// The epoll data of the two descriptors that are not connections.
constexpr std::uint64_t listener_data = 1;
constexpr std::uint64_t arrivals_data = 2;

} // namespace

epoll_loop::~epoll_loop() {
    for (const int fd : {epoll_, arrivals_[0], arrivals_[1]})
        if (fd >= 0)
            ::close(fd);
}

bool epoll_loop::open(std::string& failure) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        failure = "epoll_create1: " + describe(errno);
        return false;
    }
    closed_.reserve(4096);
    sent_.reserve(4096);
    if (::pipe2(arrivals_, O_CLOEXEC | O_NONBLOCK) != 0) {
        failure = "pipe2: " + describe(errno);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = arrivals_data;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, arrivals_[0], &ev) != 0) {
        failure = "epoll_ctl: " + describe(errno);
        return false;
    }
    return true;
}

int epoll_loop::wait_time() const {
    if (!sent_.empty() || !closed_.empty())
        return 0;
    std::optional<std::chrono::milliseconds> left = linger_left_;
    if (back_off_until_) {
        const auto back_off_left = std::chrono::ceil<std::chrono::milliseconds>(*back_off_until_ - clock::now());
        left = left ? std::min(*left, back_off_left) : back_off_left;
    }
    if (!left)
        return heap_trim_due() ? 1000 : -1;
    return left->count() < 0 ? 0 : static_cast<int>(left->count());
}

void epoll_loop::run() {
    epoll_event events[256];
    while (!stopped_) {
        const int timeout = wait_time();
        const int n = ::epoll_wait(epoll_, events, 256, timeout);
        if (n == 0 && timeout == 1000 && heap_trim_due())
            trim_heap();
        for (int i = 0; i < n; ++i) {
            const std::uint64_t data = events[i].data.u64;
            const std::uint32_t what = events[i].events;
            if (data == listener_data) {
                if (!back_off_until_)
                    accept_all();
                continue;
            }
            if (data == arrivals_data) {
                take_arrivals();
                continue;
            }
            connection& c = *reinterpret_cast<connection*>(data);
            if (c.io.closed)
                continue;
            if (what & (EPOLLIN | EPOLLRDHUP | EPOLLPRI | EPOLLERR | EPOLLHUP)) {
                c.io.unread = true;
                c.io.unsure = what & (EPOLLRDHUP | EPOLLERR | EPOLLHUP | EPOLLPRI);
                if (c.io.lingering)
                    drop_input(c);
                else if (c.io.receiving)
                    read(c);
            }
            if ((what & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && c.io.waits_output && !c.io.closed) {
                c.io.waits_output = false;
                sent_.emplace_back(&c, 0); // room again: the connection sends the rest
            }
        }
        // Completions, in the order they came; each may bring more.
        for (std::size_t i = 0; i < sent_.size(); ++i) {
            auto [c, result] = sent_[i];
            if (!c->io.closed)
                c->sent(result);
        }
        sent_.clear();
        expire();
        // The one place where a connection is freed: at the end of the wake that closed it, when
        // nothing of the wake refers to it any more.
        for (connection* c : closed_) {
            ::close(c->fd);
            delete c;
        }
        closed_.clear();
    }
}

bool epoll_loop::watch(connection& c) noexcept {
    if (c.io.armed)
        return true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;
    ev.data.u64 = reinterpret_cast<std::uint64_t>(&c);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
        close(c);
        return false;
    }
    c.io.armed = true;
    return true;
}

// Reads while the connection wants input and the socket has some. A read that takes less than it could
// has taken all that had come, unless an end, a reset or urgent data (at which a read stops) came with
// the event: then it reads on until the socket says it is empty. What arrives later raises a new edge.
void epoll_loop::read(connection& c) noexcept {
    while (c.io.receiving && c.io.unread && !c.io.closed && !c.io.lingering) {
        const std::span<char> space = c.input_space();
        if (space.empty())
            return; // the connection failed
        const ssize_t n = ::recv(c.fd, space.data(), space.size(), 0);
        if (n > 0) {
            if (static_cast<std::size_t>(n) < space.size() && !c.io.unsure)
                c.io.unread = false;
            c.received(static_cast<std::size_t>(n));
        } else if (n == 0) {
            c.io.unread = false;
            c.ended(false);
        } else if (errno == EAGAIN) {
            c.io.unread = false;
            c.received(0);
        } else if (errno != EINTR) {
            c.io.unread = false;
            c.ended(true);
        }
    }
    if (!c.io.closed && !c.io.unread)
        watch(c);
}

void epoll_loop::drop_input(connection& c) noexcept {
    char sink[16384];
    for (int i = 0; i < 4; ++i) {
        const ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        if (n < 0 && errno == EAGAIN) {
            c.io.unread = false;
            return;
        }
        close(c); // the peer has ended its side, or the connection is broken
        return;
    }
}

void epoll_loop::receive(connection& c) {
    c.io.receiving = true;
    if (c.io.lingering) {
        // Whatever came since the last read is dropped, and what comes later as it comes.
        c.io.unread = true;
        if (watch(c))
            drop_input(c);
    } else if (c.io.unread)
        read(c);
    else
        watch(c);
}

void epoll_loop::pause(connection& c) { c.io.receiving = false; }

void epoll_loop::send(connection& c, std::string_view bytes, fate then) {
    // What a connection ends after is held back for its end to leave with it, in one segment (RFC 9293,
    // section 3.10.4: a FIN may ride on the last data).
    const int more = then != fate::keep ? MSG_MORE : 0;
    const ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT | more);
    if (n >= 0) {
        sent_.emplace_back(&c, static_cast<int>(n));
    } else if (errno == EAGAIN) {
        c.io.waits_output = true;
        if (!watch(c))
            return;
    } else if (errno == EINTR) {
        sent_.emplace_back(&c, 0);
    } else {
        sent_.emplace_back(&c, -errno);
    }
}

void epoll_loop::shut(connection& c) noexcept { ::shutdown(c.fd, SHUT_WR); }

void epoll_loop::close(connection& c) noexcept {
    if (c.io.closed)
        return;
    c.io.closed = true;
    c.io.receiving = false;
    stop_lingering(c);
    // Freed at the end of the wake, when nothing of it refers to the connection any more. The room is
    // kept ahead: should it ever run out with no memory to grow, the connection is left unfreed rather
    // than freed while referred to.
    try {
        closed_.push_back(&c);
    } catch (...) {
    }
}

void epoll_loop::expire() noexcept {
    linger_left_ = expire_lingers();
    if (back_off_until_ && *back_off_until_ <= clock::now()) {
        back_off_until_.reset();
        accept_all();
    }
}

std::optional<std::string> epoll_loop::listen(const listener& l, acceptor& to) {
    listener_ = l.fd;
    acceptor_ = &to;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = listener_data;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev) != 0)
        return describe(errno);
    accept_all();
    return std::nullopt;
}

void epoll_loop::accept_all() noexcept {
    const std::optional<std::chrono::milliseconds> wait =
        accept_waiting(listener_, SOCK_NONBLOCK | SOCK_CLOEXEC, *acceptor_);
    if (!wait)
        stopped_ = true;
    else if (*wait > std::chrono::milliseconds(0))
        back_off_until_ = clock::now() + *wait; // connections arriving meanwhile wait for it to end
}

void epoll_loop::hand_over(loop& to, int fd) noexcept {
    // A pipe write of a few bytes is whole: it never mixes with another.
    if (::write(static_cast<epoll_loop&>(to).arrivals_[1], &fd, sizeof fd) != sizeof fd)
        ::close(fd);
}

void epoll_loop::stop_other(loop& other) noexcept {
    const int stop = -1;
    (void)!::write(static_cast<epoll_loop&>(other).arrivals_[1], &stop, sizeof stop);
}

void epoll_loop::take_arrivals() noexcept {
    int fds[64];
    for (;;) {
        const ssize_t n = ::read(arrivals_[0], fds, sizeof fds);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(int)); ++i) {
            if (fds[i] < 0)
                stopped_ = true;
            else
                adopt(fds[i]);
        }
    }
}

} // namespace http
