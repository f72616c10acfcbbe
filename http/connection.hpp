#pragma once
// The task that serves one accepted connection.

#include <asio/io_context.hpp>

namespace http {

/// Serves the accepted, non-blocking socket `fd` on `loop` until the connection closes. Must be
/// called on the loop's own thread; the loop owns the socket from then on.
void start_connection(asio::io_context& loop, int fd, bool ipv6);

} // namespace http
