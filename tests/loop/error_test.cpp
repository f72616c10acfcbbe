#include "http/loop/error.hpp"
#include "http/loop/listener.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A start-up step that fails names its call and the system's reason, as the fatal line shows them:
// here the listener's port, taken by another socket.
TEST(Error, ListenerOnATakenPort) {
    const int taken = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    const int off = 0;
    ::setsockopt(taken, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);

    http::listener l;
    const std::optional<http::failure> f = http::open_listener(ntohs(a.sin6_port), l);
    ::close(taken);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->errnum, EADDRINUSE);
    EXPECT_EQ(f->text(), "bind: address already in use");
}
