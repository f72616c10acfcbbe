#pragma once
// The HTTP server: listener, accept loop and the event loops that serve connections.

#include "http/loop/error.hpp"
#include "http/protocol/request.hpp"
#include "http/protocol/response.hpp"
#include "http/protocol/router.hpp"

#include <string_view>

namespace http {

/// Serves HTTP/1.x on `address` (":port": every local address) with the default router, until
/// listening or accepting fails for good; returns that error. Never returns otherwise.
[[nodiscard]] error listen_and_serve(std::string_view address);

} // namespace http
