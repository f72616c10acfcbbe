#pragma once
// The HTTP server: listener, accept loop and the event loops that serve connections.

#include "http/protocol/error.hpp"
#include "http/protocol/request.hpp"
#include "http/protocol/response.hpp"
#include "http/protocol/router.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace http {

/// Serves HTTP/1.x on `address` (":port": every local address) with the default router, until
/// listening or accepting fails for good; returns that error. Never returns otherwise.
[[nodiscard]] error listen_and_serve(std::string_view address);

/// The text of a failed accept: "accept tcp [::]:8080: accept4: too many open files".
std::string accept_error_text(std::string_view listener_address, int errnum);

/// The back-off before retrying a temporary accept failure: 5 ms after the first, doubling after each
/// further one in a row, at most 1 s.
std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds previous);

/// A delay as log lines write it: "5ms", "640ms", "1s".
std::string format_delay(std::chrono::milliseconds d);

} // namespace http
