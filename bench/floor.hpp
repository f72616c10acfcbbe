#pragma once
// What the two floors share (floor.cpp on io_uring, epoll_floor.cpp on epoll): the fixed reply, the
// count of the requests that ended in what a connection received, the listener and the cores.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace floor_common {

[[noreturn]] inline void die(const char* what, int err) {
    std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(err));
    std::exit(1);
}

// The reply for /world as the service sends it, its Date header formatted once a second; the closing
// one also says "Connection: close".
class reply {
public:
    std::string_view keep() { return update(), keep_; }
    std::string_view close() { return update(), close_; }

private:
    void update() {
        const std::time_t now = std::time(nullptr);
        if (now == cached_)
            return;
        cached_ = now;
        char date[32];
        std::tm g{};
        gmtime_r(&now, &g);
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &g);
        const std::string head = std::string("HTTP/1.1 200 OK\r\nDate: ") + date +
                                 "\r\nContent-Length: 23\r\nContent-Type: text/plain; charset=utf-8\r\n";
        keep_ = head + "\r\nHi there, I love world!";
        close_ = head + "Connection: close\r\n\r\nHi there, I love world!";
    }

    std::time_t cached_ = -1;
    std::string keep_, close_;
};

// The ends of requests ("\r\n\r\n") in what a connection receives, across reads: the last bytes after
// the last end (up to 3) are carried to the next read.
struct request_ends {
    unsigned char carry_size = 0;
    char carry[3] = {};

    // Counts the ends in what came, the carry included, and keeps the bytes after the last end.
    unsigned count(const char* p, std::size_t n) {
        unsigned ends = 0;
        std::size_t from = 0; // where the search in `p` starts
        if (carry_size) {
            char edge[6];
            const std::size_t k = carry_size, m = std::min<std::size_t>(n, 3);
            std::memcpy(edge, carry, k);
            std::memcpy(edge + k, p, m);
            for (std::size_t i = 0; i < k && i + 4 <= k + m; ++i)
                if (std::memcmp(edge + i, "\r\n\r\n", 4) == 0) {
                    ++ends;
                    from = i + 4 - k;
                    break;
                }
        }
        std::size_t last = from;
        while (const void* hit = ::memmem(p + last, n - last, "\r\n\r\n", 4)) {
            ++ends;
            last = static_cast<const char*>(hit) - p + 4;
        }
        if (ends) {
            carry_size = 0;
        } else {
            last = 0; // nothing ended: the carry grows by what came
        }
        std::size_t keep = std::min<std::size_t>(n - last, 3);
        if (!ends && keep < 3) { // a short read: keep the older carry bytes in front
            const std::size_t old = std::min<std::size_t>(carry_size, 3 - keep);
            std::memmove(carry, carry + carry_size - old, old);
            std::memcpy(carry + old, p + n - keep, keep);
            carry_size = static_cast<unsigned char>(old + keep);
        } else {
            std::memcpy(carry, p + n - keep, keep);
            carry_size = static_cast<unsigned char>(keep);
        }
        return ends;
    }
};

inline int system_backlog() {
    int n = 0;
    if (std::ifstream f("/proc/sys/net/core/somaxconn"); f >> n && n > 0)
        return n;
    return 4096;
}

// Port 8080 on every address: dual-stack IPv6 where it works, IPv4 otherwise. With `reuse_port`
// (the floors' -p), several floors each pinned to a core of their own share the port, the kernel
// spreading the connections over their listeners (bench/cores.py).
inline int open_listener(int type_flags = 0, bool reuse_port = false) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0);
    const int on = 1, off = 0, defer = 1;
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(8080);
    if (fd >= 0 && (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
                    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                    (reuse_port && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
                    ::bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0)) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0);
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(8080);
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            (reuse_port && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0)
            die("bind", errno);
    }
    // Accepted sockets inherit TCP_NODELAY; a connection is handed over once its first bytes came.
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
    if (::listen(fd, system_backlog()) != 0)
        die("listen", errno);
    return fd;
}

inline unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return unsigned(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace floor_common
