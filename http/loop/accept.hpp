#pragma once
// Accepting: what a loop reports the connections it accepts to, and how a failed accept is retried
// and logged.

#include "http/loop/error.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace http {

/// What the loop that accepts reports to.
class acceptor {
public:
    virtual ~acceptor() = default;
    /// A connection was accepted; the acceptor owns the socket from here on.
    virtual void accepted(int fd) noexcept = 0;
    /// An accept failed with `errnum`: the wait before the next attempt (zero: at once), or nothing when
    /// accepting has failed for good.
    virtual std::optional<std::chrono::milliseconds> failed(int errnum) noexcept = 0;
};

/// The text of a failed accept: "accept tcp [::]:8080: accept4: too many open files".
std::string accept_error_text(std::string_view listener_address, int errnum);
/// The same for any call of the loop that accepts: "accept tcp [::]:8080: epoll_wait: bad file
/// descriptor".
std::string accept_error_text(std::string_view listener_address, const failure& f);

/// The back-off before retrying a temporary accept failure: 5 ms after the first, doubling after each
/// further one in a row, at most 1 s.
std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds previous);

/// A delay as log lines write it: "5ms", "640ms", "1s".
std::string format_delay(std::chrono::milliseconds d);

} // namespace http
