/*
 * Feeds fixed values to the log, accept and backlog helpers and compares the exact text or number
 * returned. Delays are only computed and printed here, never waited for.
 */
#include "http/error.hpp"
#include "http/listener.hpp"
#include "http/log.hpp"
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace std::chrono_literals;

TEST(Log, LineFormat) {
    std::tm t{};
    // std::tm counts years from 1900 and months from zero, so month 0 must come out as "01".
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    EXPECT_EQ(http::format_log_line(t, "hello"), "2026/01/05 07:08:09 hello\n");
    // Text that already ends in a line feed gets no second one.
    EXPECT_EQ(http::format_log_line(t, "ends in a line feed\n"), "2026/01/05 07:08:09 ends in a line feed\n");
    EXPECT_EQ(http::format_log_line(t, ""), "2026/01/05 07:08:09 \n");
}

TEST(Log, ErrorTexts) {
    EXPECT_EQ(http::describe(EADDRINUSE), "address already in use");
    EXPECT_EQ(http::describe(EMFILE), "too many open files");
    EXPECT_EQ(http::accept_error_text("[::]:8080", EMFILE), "accept tcp [::]:8080: accept4: too many open files");
    EXPECT_EQ(http::accept_error_text("0.0.0.0:8080", ENFILE),
              "accept tcp 0.0.0.0:8080: accept4: too many open files in system");
}

TEST(Log, AcceptBackOff) {
    const char* want[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
    std::chrono::milliseconds d{0};
    // Each result is the next input: 640 ms doubles to 1280 and is cut to 1000, printed as "1s",
    // and the last entry shows the cap holding.
    for (const char* w : want) {
        d = http::next_accept_delay(d);
        EXPECT_EQ(http::format_delay(d), w);
    }
}

// Absent, empty, non-numeric, zero and negative values all give 128, as does 16777215, one above
// the largest value accepted here. 100000 is cut to 65535 for 4.0 but kept for 4.1.
TEST(Log, Backlog) {
    struct {
        std::optional<std::string_view> file;
        int major, minor, want;
    } cases[] = {
        {"4096\n", 6, 1, 4096},      {std::nullopt, 6, 1, 128}, {"", 6, 1, 128},
        {"0\n", 6, 1, 128},          {"-5\n", 6, 1, 128},       {"abc\n", 6, 1, 128},
        {"16777214\n", 6, 1, 16777214}, {"16777215\n", 6, 1, 128}, {"100000\n", 4, 0, 65535},
        {"100000\n", 4, 1, 100000},  {"  512 7\n", 6, 1, 512},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::backlog_from(c.file, c.major, c.minor), c.want) << (c.file ? *c.file : "<none>");
}
