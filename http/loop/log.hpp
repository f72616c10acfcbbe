#pragma once
// Log lines on standard error: "YYYY/MM/DD hh:mm:ss message\n", in the host's local time.

#include <ctime>
#include <string_view>

namespace http {

/// Writes the log line of `message` stamped with the broken-down local time `t` to `fd` in a single
/// write, allocating nothing; the line feed is added only when `message` does not already end in one.
void write_log_line(int fd, const std::tm& t, std::string_view message);

/// Writes one log line to standard error, stamped with the local time (TZ, else /etc/localtime, else
/// UTC, as loaded by prepare_process). A standard error whose reader has gone ends the process by
/// SIGPIPE.
void log(std::string_view message);

} // namespace http
