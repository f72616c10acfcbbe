#pragma once
// The task that serves one accepted connection.

#include "http/loop/poller.hpp"

namespace http {

/// Serves the accepted, non-blocking socket `fd` on the loop of `p` until the connection closes. Must
/// be called on that loop's own thread; the connection owns the socket from then on, and closes it
/// at once should it fail to start.
void start_connection(poller& p, int fd) noexcept;

} // namespace http
