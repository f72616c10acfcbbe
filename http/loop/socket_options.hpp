#pragma once
// A connection's socket options, all set here: TCP_NODELAY; keep-alive probes after 15 s idle and
// every 15 s after; a small receive buffer and a low-water mark for unsent bytes, the bounds of what
// the kernel holds for it that the memory budget counts on (budget.hpp); the deferred accept; and the
// reset a connection ended for memory closes with. Failures are ignored: each is best effort.
//
// Linux gives an accepted socket the options of its listener, so they are set on the listener once and
// no accepted socket needs a system call of its own. A connection's keep-alive timer then starts when
// the kernel completes the handshake rather than when it is accepted; either way the first probe
// leaves after 15 s without anything received.

#include <atomic>

namespace http {

/// The receive buffer every accepted socket gets (SO_RCVBUF; the kernel doubles it for its overhead):
/// enough for any request on a local network, little for a connection that is not read.
inline constexpr int socket_receive_buffer = 8 * 1024;
/// The most of its replies a socket holds unsent (TCP_NOTSENT_LOWAT): the rest waits in the
/// connection's own buffers, where the budget counts it.
inline constexpr int socket_unsent_limit = 16 * 1024;

/// The options of the connections accepted on one listener.
class connection_options {
public:
    /// Sets them on the listening socket `listening`, for every connection accepted on it.
    explicit connection_options(int listening) noexcept;

    /// `fd` was accepted: gives it the options where the listener did not pass them on. The first
    /// connection tells whether the kernel passes them on; safe to call from any thread.
    void accepted(int fd) noexcept;

private:
    enum class carried { unchecked, yes, no };
    const int listening_;
    std::atomic<carried> carried_{carried::unchecked};
};

/// Makes the close of the connection `fd` a reset: what the kernel holds for it is freed at once.
void reset_on_close(int fd) noexcept;

} // namespace http
