#pragma once
// The listening socket, opened with plain system calls so that a failure names the call that failed.

#include "http/loop/error.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

/// An open listening socket.
struct listener {
    int fd = -1;
    bool ipv6 = false; ///< one IPv6 socket serving IPv4 too, rather than an IPv4 socket

    /// The socket's own address as error texts give it: "[::]:8080" or "0.0.0.0:8080".
    std::string address() const;
    std::uint16_t port = 0;
};

/// The listen backlog from the contents of /proc/sys/net/core/somaxconn: its first number, or 128
/// when there is no positive number below 16,777,215; kernels older than 4.1 take at most 65,535.
int backlog_from(std::optional<std::string_view> somaxconn, int kernel_major, int kernel_minor);

/// Opens a non-blocking TCP listener on every local address at `port`. The family is probed once: one
/// dual-stack IPv6 socket where the host can map IPv4 onto IPv6 (or has no IPv4 at all), else IPv4.
[[nodiscard]] std::optional<failure> open_listener(std::uint16_t port, listener& out);

} // namespace http
