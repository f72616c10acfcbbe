// The floor of the epoll twin: a bare epoll loop that answers every request with one fixed reply,
// without parsing, as floor.cpp does on io_uring. It listens on TCP port 8080 and runs one loop per core
// it may run on, each with its own epoll set holding the listener (level-triggered, one loop woken per
// connection) and its connections (edge-triggered, added once). Sockets are non-blocking. A readable
// connection gets one recv into the loop's buffer (another only if that one filled it), counts the
// requests that ended ("\r\n\r\n") and answers them with one send, all replies of one read together;
// what the socket does not take waits for the next writable edge. A request holding "Connection:
// close" is answered, then the connection is closed once its replies are out. With -p, the listener is
// opened with SO_REUSEPORT, so that several floors, one pinned to each core, share the port
// (bench/cores.py).
#include "bench/floor.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using floor_common::die;

constexpr std::uint64_t listener_data = 0;
constexpr int max_events = 256;

struct connection {
    int fd;
    bool closing = false; // the last reply is taken: closed once the output is out
    floor_common::request_ends ends{};
    std::string out{}; // replies the socket had no room for
};

class loop {
public:
    explicit loop(int listener) : listener_(listener) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0)
            die("epoll_create1", errno);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.u64 = listener_data;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener, &ev) != 0)
            die("epoll_ctl", errno);
    }

    [[noreturn]] void run() {
        epoll_event events[max_events];
        for (;;) {
            const int n = ::epoll_wait(epoll_, events, max_events, -1);
            if (n < 0 && errno != EINTR)
                die("epoll_wait", errno);
            // Each connection has at most one event in a wake, so one closed here is not met again.
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == listener_data)
                    accept_all();
                else
                    ready(*static_cast<connection*>(events[i].data.ptr), events[i].events);
            }
        }
    }

private:
    void accept_all() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return; // EAGAIN, or a failure the next readiness retries
            auto* c = new connection{fd};
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            ev.data.ptr = c;
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                close(*c);
                continue;
            }
            // The first bytes have come already (TCP_DEFER_ACCEPT): the edge of the add reports them.
        }
    }

    void ready(connection& c, std::uint32_t what) {
        if ((what & EPOLLOUT) && !c.out.empty() && !flush(c))
            return;
        if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            read(c);
    }

    void read(connection& c) {
        for (;;) {
            const ssize_t n = ::recv(c.fd, buffer_, sizeof buffer_, 0);
            if (n < 0 && errno == EAGAIN)
                return;
            if (n <= 0 && !(n < 0 && errno == EINTR))
                return close(c); // the peer's end, or a broken connection
            if (n < 0)
                continue;
            if (!c.closing && !answer(c, static_cast<std::size_t>(n)))
                return;
            if (static_cast<std::size_t>(n) < sizeof buffer_)
                return; // a short read took all that had come
        }
    }

    // One reply per request that ended in what came, all in one send; false once the connection is
    // closed.
    bool answer(connection& c, std::size_t n) {
        const unsigned ends = c.ends.count(buffer_, n);
        if (!ends)
            return true;
        c.closing = ::memmem(buffer_, n, "Connection: close", 17) != nullptr;
        batch_.clear();
        for (unsigned i = 0; i < ends; ++i)
            batch_.append(c.closing && i + 1 == ends ? reply_.close() : reply_.keep());
        if (!c.out.empty()) {
            c.out.append(batch_); // behind the replies still waiting for room
            return true;
        }
        const ssize_t sent = ::send(c.fd, batch_.data(), batch_.size(), MSG_NOSIGNAL);
        if ((sent < 0 && errno != EAGAIN) || (sent == static_cast<ssize_t>(batch_.size()) && c.closing)) {
            close(c);
            return false;
        }
        const std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
        if (done < batch_.size())
            c.out.assign(batch_, done);
        return true;
    }

    // Sends what waited for room; false once the connection is closed.
    bool flush(connection& c) {
        const ssize_t sent = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EAGAIN)
            return true;
        if (sent < 0) {
            close(c);
            return false;
        }
        c.out.erase(0, static_cast<std::size_t>(sent));
        if (!c.out.empty())
            return true;
        c.out.shrink_to_fit(); // an idle connection holds no buffer
        if (!c.closing)
            return true;
        close(c);
        return false;
    }

    void close(connection& c) {
        ::close(c.fd);
        delete &c;
    }

    int epoll_ = -1;
    const int listener_;
    floor_common::reply reply_;
    std::string batch_;
    char buffer_[16384];
};

} // namespace

int main(int argc, char** argv) {
    const bool reuse_port = argc == 2 && std::string_view(argv[1]) == "-p";
    if (argc > 2 || (argc == 2 && !reuse_port))
        die("usage: epoll_floor [-p]", EINVAL);
    const int listener = floor_common::open_listener(SOCK_NONBLOCK, reuse_port);
    std::vector<std::thread> others;
    for (unsigned i = 1; i < floor_common::usable_cores(); ++i)
        others.emplace_back([listener] { loop(listener).run(); });
    loop(listener).run();
}
