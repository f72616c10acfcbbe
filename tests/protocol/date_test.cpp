/*
 * Checks the fixed-width HTTP date, first for known timestamps and then for the current time, read
 * back and compared with the clock.
 */
#include "http/protocol/date.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

TEST(Date, ImfFixdate) {
    char buf[http::imf_fixdate_size];
    http::format_imf_fixdate(784111777, buf);
    // The text fills all 29 bytes of buf with no terminating NUL, so the view needs an explicit
    // length.
    EXPECT_EQ(std::string_view(buf, sizeof buf), "Sun, 06 Nov 1994 08:49:37 GMT");
    http::format_imf_fixdate(4102444799, buf);
    EXPECT_EQ(std::string_view(buf, sizeof buf), "Thu, 31 Dec 2099 23:59:59 GMT");
}

// The Date a reply carries is the time it was made, to the second.
TEST(Date, CurrentDateIsNow) {
    for (int i = 0; i < 3; ++i) {
        const std::time_t before = std::time(nullptr);
        const std::string text(http::current_date());
        const std::time_t after = std::time(nullptr);
        std::tm t{};
        ASSERT_NE(::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t), nullptr) << text;
        // timegm reads the fields as UTC; mktime would shift them by the local zone.
        const std::time_t at = ::timegm(&t);
        EXPECT_GE(at, before) << text;
        EXPECT_LE(at, after) << text;
    }
}
