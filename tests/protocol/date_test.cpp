#include "http/protocol/date.hpp"

#include <gtest/gtest.h>

TEST(Date, ImfFixdate) {
    char buf[http::imf_fixdate_size];
    http::format_imf_fixdate(784111777, buf);
    EXPECT_EQ(std::string_view(buf, sizeof buf), "Sun, 06 Nov 1994 08:49:37 GMT");
    http::format_imf_fixdate(4102444799, buf);
    EXPECT_EQ(std::string_view(buf, sizeof buf), "Thu, 31 Dec 2099 23:59:59 GMT");
    EXPECT_EQ(http::current_date().size(), http::imf_fixdate_size);
}
