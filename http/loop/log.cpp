/*
 * Stamps a message with the time and writes it as one line, without a lock or a joined copy: the
 * stamp, the message and the line feed stay in separate buffers that writev gathers.
 */
#include "http/loop/log.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/uio.h>
#include <unistd.h>

namespace http {

void write_log_line(int fd, const std::tm& t, std::string_view message) {
    char stamp[32];
    const int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    char line_feed = '\n';
    iovec parts[3] = {{stamp, static_cast<std::size_t>(n)},
                      {const_cast<char*>(message.data()), message.size()},
                      {&line_feed, message.empty() || message.back() != '\n' ? 1u : 0u}};
    // One write carries the whole line, so lines from different threads never interleave; should it
    // be cut short, the rest follows.
    iovec* part = parts;
    int left = 3;
    while (left > 0) {
        const ssize_t written = ::writev(fd, part, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        auto done = static_cast<std::size_t>(written);
        // Steps over the parts already written, then trims the one cut short. With a 20-byte stamp
        // and a 10-byte message, a write of 25 skips the stamp and leaves the last 5 bytes of the
        // message. An empty part is stepped over too, so the loop ends when no line feed is
        // needed.
        while (left > 0 && done >= part->iov_len) {
            done -= part->iov_len;
            ++part;
            --left;
        }
        if (left > 0) {
            part->iov_base = static_cast<char*>(part->iov_base) + done;
            part->iov_len -= done;
        }
    }
}

void log(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    write_log_line(STDERR_FILENO, local, message);
}

} // namespace http
