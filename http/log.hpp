#pragma once
// Log lines on standard error: "YYYY/MM/DD hh:mm:ss message\n", in the host's local time.

#include <ctime>
#include <string>
#include <string_view>

namespace http {

/// Formats one log line for the broken-down local time `t`; the line feed is added only when
/// `message` does not already end in one.
std::string format_log_line(const std::tm& t, std::string_view message);

/// Writes one log line to standard error in a single write, stamped with the local time (TZ, else
/// /etc/localtime, else UTC). A standard error whose reader has gone ends the process by SIGPIPE.
void log(std::string_view message);

} // namespace http
