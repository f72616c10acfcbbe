#include "http/loop/accept.hpp"

#include <gtest/gtest.h>

#include <cerrno>

TEST(Accept, AcceptErrorText) {
    EXPECT_EQ(http::accept_error_text("[::]:8080", EMFILE), "accept tcp [::]:8080: accept4: too many open files");
    EXPECT_EQ(http::accept_error_text("0.0.0.0:8080", ENFILE),
              "accept tcp 0.0.0.0:8080: accept4: too many open files in system");
}

TEST(Accept, AcceptBackOff) {
    const char* want[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
    std::chrono::milliseconds d{0};
    for (const char* w : want) {
        d = http::next_accept_delay(d);
        EXPECT_EQ(http::format_delay(d), w);
    }
}
