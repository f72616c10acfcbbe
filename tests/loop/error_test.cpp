#include "http/loop/error.hpp"
#include "http/loop/listener.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A start-up step that fails names its call and the system's reason, as the fatal line shows them:
// here the listener's port, taken by another socket.
TEST(Error, ListenerOnATakenPort) {
    // The listener binds IPv6 where the host has it, else IPv4: a socket of either family on every
    // address takes the port for both.
    int taken = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (taken >= 0) {
        const int off = 0;
        ::setsockopt(taken, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_any;
        len = sizeof a6;
    } else {
        taken = ::socket(AF_INET, SOCK_STREAM, 0);
        auto& a4 = reinterpret_cast<sockaddr_in&>(a);
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof a4;
    }
    ASSERT_GE(taken, 0);
    ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::uint16_t port = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                                             : reinterpret_cast<sockaddr_in&>(a).sin_port);

    http::listener l;
    const std::optional<http::failure> f = http::open_listener(port, l);
    ::close(taken);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->errnum, EADDRINUSE);
    EXPECT_EQ(f->text(), "bind: address already in use");
}
