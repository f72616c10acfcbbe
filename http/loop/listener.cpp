/*
 * Opens the TCP socket that the service accepts on, fitting its address family and backlog to the
 * host. open_listener probes the family on its first call and keeps the answer for later ones,
 * then takes the socket through its options, bind and listen. The caller's listener is written
 * once all of that has succeeded; until then a failing step closes the socket and returns the
 * call's name with its errno.
 */
#include "http/loop/listener.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace http {
namespace {

// Whether an IPv6 socket with IPV6_V6ONLY off can be bound to the IPv4-mapped loopback address.
bool supports_ipv4_mapping() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int off = 0;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    // Bytes 10 to 15 make ::ffff:127.0.0.1. The port stays zero, so the kernel picks a free one
    // and the probe cannot collide with a port in use.
    a.sin6_addr.s6_addr[10] = 0xff;
    a.sin6_addr.s6_addr[11] = 0xff;
    a.sin6_addr.s6_addr[12] = 127;
    a.sin6_addr.s6_addr[15] = 1;
    const bool ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
                    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool supports_ipv4() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

int system_backlog() {
    std::optional<std::string_view> contents;
    char text[64];
    if (const int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC); fd >= 0) {
        const ssize_t n = ::read(fd, text, sizeof text);
        ::close(fd);
        if (n >= 0)
            contents = std::string_view(text, static_cast<std::size_t>(n));
    }
    // Should uname fail, the version stays 0.0, which backlog_from treats as an old kernel and
    // caps at 65,535.
    int major = 0, minor = 0;
    if (utsname u{}; ::uname(&u) == 0)
        std::sscanf(u.release, "%d.%d", &major, &minor);
    return backlog_from(contents, major, minor);
}

} // namespace

std::string listener::address() const { return (ipv6 ? "[::]:" : "0.0.0.0:") + std::to_string(port); }

int backlog_from(std::optional<std::string_view> somaxconn, int kernel_major, int kernel_minor) {
    constexpr int fallback = 128;
    if (!somaxconn)
        return fallback;
    std::string_view s = *somaxconn;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    long n = 0;
    // Parsing stops at the first character that is not a digit, so "4096\n" gives 4096; empty
    // text, or a number too large for a long, sets ec and gives 128. "70000" becomes 65,535 on
    // kernel 3.10 and stays 70,000 on 5.4.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc{} || n <= 0 || n >= 0xFFFFFF)
        return fallback;
    // Before 4.1 the kernel kept the backlog in 16 bits.
    if (n > 65535 && (kernel_major < 4 || (kernel_major == 4 && kernel_minor < 1)))
        n = 65535;
    return static_cast<int>(n);
}

std::optional<failure> open_listener(std::uint16_t port, listener& out) {
    const auto fail = [](const char* call, int fd) {
        // errno is copied before the close, which could overwrite it.
        const failure f{call, errno};
        if (fd >= 0)
            ::close(fd);
        return f;
    };
    static const bool ipv6 = supports_ipv4_mapping() || !supports_ipv4();
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket", -1);
    if (ipv6) {
        const int off = 0;
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    const int on = 1;
    // Lets a restarted service bind its port while connections of the previous run are still in
    // TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail("setsockopt", fd);
    int rc;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_any;
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    if (rc != 0)
        return fail("bind", fd);
    if (::listen(fd, system_backlog()) != 0)
        return fail("listen", fd);
    out = listener{fd, ipv6, port};
    return std::nullopt;
}

} // namespace http
