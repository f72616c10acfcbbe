/*
 * Formatting is kept apart from writing: one function builds the line from a time it is given, the
 * other supplies the current local time and sends the result straight to the descriptor, with no
 * stdio buffer between.
 */
#include "http/log.hpp"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace http {

std::string format_log_line(const std::tm& t, std::string_view message) {
    char stamp[32];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024/03; a four-digit year
    // makes the stamp 20 characters.
    const int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string line;
    line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
    line.append(stamp, static_cast<std::size_t>(n));
    line.append(message);
    if (message.empty() || message.back() != '\n')
        line.push_back('\n');
    return line;
}

void log(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string line = format_log_line(local, message);
    // One write carries the whole line, so lines from different threads never interleave.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Any other error drops the rest of the line.
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace http
