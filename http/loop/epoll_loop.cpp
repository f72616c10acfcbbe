#include "http/loop/epoll_loop.hpp"

#include "http/loop/connection.hpp"

#include <cerrno>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>

namespace http {
namespace {

// The epoll data of the two descriptors that are not connections.
constexpr std::uint64_t listener_data = 1;
constexpr std::uint64_t stop_data = 2;

// What later_ holds for a read rather than a send's result.
constexpr int read_later = -1 - 0x7fff;
// Room kept ahead in the lists of a wake.
constexpr std::size_t first_list_size = 4096;

// A connection with what the epoll twin keeps of it.
struct epoll_connection final : connection {
    using connection::connection;
    bool registered = false;   ///< the socket is in the epoll set
    bool unread = true;        ///< the socket may hold bytes not read yet
    bool unsure = false;       ///< an end, a reset or urgent data came with the last event
    bool waits_output = false; ///< a send waits for room in the socket
    bool read_queued = false;  ///< a read waits in later_
};

epoll_connection& state(connection& c) { return static_cast<epoll_connection&>(c); }

} // namespace

// Accepted sockets are non-blocking: every call returns at once.
epoll_loop::epoll_loop(const router& routes) : loop(routes, SOCK_NONBLOCK | SOCK_CLOEXEC) {}

epoll_loop::~epoll_loop() {
    for (const int fd : {epoll_, wake_})
        if (fd >= 0)
            ::close(fd);
}

std::size_t epoll_loop::fixed_memory() noexcept {
    return 3 * first_list_size * sizeof(std::pair<connection*, int>);
}

std::optional<failure> epoll_loop::open() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0)
        return failure{"epoll_create1", errno};
    closed_.reserve(first_list_size);
    later_.reserve(first_list_size);
    round_.reserve(first_list_size);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0)
        return failure{"eventfd", errno};
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = stop_data;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0)
        return failure{"epoll_ctl", errno};
    return std::nullopt;
}

bool epoll_loop::wait(std::optional<std::chrono::milliseconds> limit) noexcept {
    if (!later_.empty() || !closed_.empty()) {
        // What the loop did since the last wake comes first: it may change the limit.
        finish_wake();
        return true;
    }
    epoll_event events[256];
    const int n = ::epoll_wait(epoll_, events, 256, limit ? static_cast<int>(limit->count()) : -1);
    if (n < 0 && errno != EINTR) {
        fail({"epoll_wait", errno}); // nothing more can be served
        return true;
    }
    for (int i = 0; i < n; ++i) {
        const std::uint64_t data = events[i].data.u64;
        const std::uint32_t what = events[i].events;
        if (data == listener_data) {
            accept_ready();
            continue;
        }
        if (data == stop_data) {
            take_stop();
            continue;
        }
        epoll_connection& c = state(*reinterpret_cast<connection*>(data));
        if (c.closed)
            continue;
        if (what & (EPOLLIN | EPOLLRDHUP | EPOLLPRI | EPOLLERR | EPOLLHUP)) {
            c.unread = true;
            c.unsure = what & (EPOLLRDHUP | EPOLLERR | EPOLLHUP | EPOLLPRI);
            if (what & (EPOLLRDHUP | EPOLLERR | EPOLLHUP))
                peer_may_have_ended(c);
            take_input(c);
        }
        if ((what & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && c.waits_output && !c.closed) {
            c.waits_output = false;
            if (!later(c, 0)) // room again: the connection sends the rest
                close(c);
        }
        // What the event made the connection ask for is done before the next event, as the ring
        // interleaves its completions: a send that completed at once gives its session back before the
        // next connection takes one, so that a wake of many connections keeps reusing a few spares.
        run_later();
    }
    finish_wake();
    return n != 0;
}

// A wake of a crowd can leave the lists long; idle, they go back to their first size.
void epoll_loop::memory_given_back() noexcept {
    const auto back_to_first_size = [](auto& list) {
        if (list.capacity() > first_list_size) {
            std::remove_reference_t<decltype(list)>().swap(list);
            list.reserve(first_list_size);
        }
    };
    try {
        back_to_first_size(later_);
        back_to_first_size(round_);
        back_to_first_size(closed_);
    } catch (const std::bad_alloc&) {
        // Each list grows again as it is used.
    }
}

bool epoll_loop::later(connection& c, int what) noexcept {
    try {
        later_.emplace_back(&c, what);
        return true;
    } catch (...) {
        return false;
    }
}

void epoll_loop::run_later() noexcept {
    // What the connections asked for, in the order they asked. What each asks for meanwhile comes in the
    // next round, so that the lists hold a round at a time, not all a wake does: a connection whose
    // sends complete at once may go on for many rounds.
    while (!later_.empty()) {
        round_.swap(later_);
        for (const auto& [c, result] : round_) {
            if (result != read_later) {
                sent(*c, result);
                continue;
            }
            state(*c).read_queued = false;
            if (!c->closed)
                take_input(*c);
        }
        round_.clear();
    }
}

void epoll_loop::finish_wake() noexcept {
    run_later();
    // The one place where a connection is freed: at the end of the wake that closed it, when no event of
    // the wake refers to it any more.
    for (connection* c : closed_) {
        ::close(c->fd);
        delete &state(*c);
    }
    closed_.clear();
}

connection* epoll_loop::make_connection(int fd) noexcept {
    return new (std::nothrow) epoll_connection(*this, fd);
}

bool epoll_loop::registered(connection& c) noexcept {
    epoll_connection& e = state(c);
    if (e.registered)
        return true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;
    ev.data.u64 = reinterpret_cast<std::uint64_t>(&c);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0)
        return false;
    e.registered = true;
    return true;
}

// What the socket holds goes to the connection, or is dropped while it lingers.
void epoll_loop::take_input(connection& c) noexcept {
    if (c.lingering)
        discard_input(c);
    else
        read(c);
}

// Reads while the connection wants input and the socket has some. A read that takes less than it could
// has taken all that had come, unless an end, a reset or urgent data (at which a read stops) came with
// the event: then it reads on until the socket says it is empty. What arrives later raises a new edge.
void epoll_loop::read(connection& c) noexcept {
    epoll_connection& e = state(c);
    while (c.receiving && e.unread && !c.closed && !c.lingering) {
        const std::span<char> space = input_space(c);
        if (space.empty())
            return; // the connection failed
        const ssize_t n = ::recv(c.fd, space.data(), space.size(), 0);
        if (n > 0) {
            if (static_cast<std::size_t>(n) < space.size() && !e.unsure)
                e.unread = false;
            received_in_place(c, static_cast<std::size_t>(n));
        } else if (n == 0) {
            e.unread = false;
            ended(c, false);
        } else if (errno == EAGAIN) {
            e.unread = false;
            received_in_place(c, 0);
        } else if (errno != EINTR) {
            e.unread = false;
            ended(c, true);
        }
    }
    if (!c.closed && !e.unread && !registered(c))
        close(c);
}

void epoll_loop::discard_input(connection& c) noexcept {
    switch (drop_input(c.fd)) {
    case dropped::all:
        state(c).unread = false;
        return;
    case dropped::end:
        ended(c, false);
        return;
    case dropped::failure:
        ended(c, true); // the connection is broken
        return;
    case dropped::more:
        return;
    }
}

// Out of the epoll set, its peer's end raises no event; arm() puts it back, to read what came.
bool epoll_loop::mute(connection& c) noexcept {
    epoll_connection& e = state(c);
    if (e.registered) {
        if (::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr) != 0)
            return false;
        e.registered = false;
    }
    e.unread = true;
    return true;
}

// Input already waiting in the socket is read after the event that asked for it; what comes later
// raises an edge.
// Each read stops at a pause, so it reads no more for being short of memory.
bool epoll_loop::arm(connection& c, bool) noexcept {
    epoll_connection& e = state(c);
    if (c.lingering)
        e.unread = true; // whatever came since the last read is dropped
    if (!registered(c))
        return false;
    if (e.unread && !e.read_queued) {
        if (!later(c, read_later))
            return false;
        e.read_queued = true;
    }
    return true;
}

bool epoll_loop::transmit(connection& c, std::string_view bytes, bool more) noexcept {
    const ssize_t n =
        ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (n < 0 && errno == EAGAIN) {
        state(c).waits_output = true;
        if (!registered(c))
            return false;
        send_waits(c);
        return true;
    }
    return later(c, n >= 0 ? static_cast<int>(n) : errno == EINTR ? 0 : -errno);
}

void epoll_loop::cancel_io(connection& c) noexcept {
    // Freed at the end of the wake, when nothing of it refers to the connection any more. The room is
    // kept ahead: should it ever run out with no memory to grow, the connection is left unfreed rather
    // than freed while referred to.
    try {
        closed_.push_back(&c);
    } catch (...) {
    }
}

// Level-triggered, unlike the connections: reported at every wait while connections wait, so that a
// loop may take some and leave the rest. A loop that backs off takes the listener out of its set.
std::optional<failure> epoll_loop::await_connections(int fd) noexcept {
    if (listening_)
        return std::nullopt;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = listener_data;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0)
        return failure{"epoll_ctl", errno};
    listening_ = true;
    return std::nullopt;
}

void epoll_loop::ignore_connections(int fd) noexcept {
    if (listening_ && ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr) == 0)
        listening_ = false;
}

// Called on the stopping loop's thread: the flag is the stopped loop's, shared.
void epoll_loop::post_stop(loop& to) noexcept {
    epoll_loop& other = static_cast<epoll_loop&>(to);
    other.stop_posted_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    // Fails only where the counter would overflow, and then a wake is due already.
    (void)!::write(other.wake_, &one, sizeof one);
}

void epoll_loop::take_stop() noexcept {
    std::uint64_t count = 0;
    while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    if (stop_posted_.load(std::memory_order_acquire))
        stop_posted();
}

} // namespace http
