/*
 * Checks the exact bytes of a log line, using a fixed time and a pipe in place of the log's
 * descriptor.
 */
#include "http/loop/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

// The line write_log_line writes for `message`, read back through a pipe.
std::string line_of(const std::tm& t, std::string_view message) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    http::write_log_line(fds[1], t, message);
    ::close(fds[1]);
    // The write end is closed by now, so read returns 0 after the last byte; otherwise the loop
    // would block.
    std::string line;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        line.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return line;
}

} // namespace

TEST(Log, LineFormat) {
    std::tm t{};
    // tm counts years from 1900 and months from 0.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    EXPECT_EQ(line_of(t, "hello"), "2026/01/05 07:08:09 hello\n");
    EXPECT_EQ(line_of(t, "ends in a line feed\n"), "2026/01/05 07:08:09 ends in a line feed\n");
    EXPECT_EQ(line_of(t, ""), "2026/01/05 07:08:09 \n");
}
