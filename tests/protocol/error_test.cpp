/*
 * Checks that describe turns errno values into fixed lower-case texts.
 */
#include "http/protocol/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

TEST(Error, Describe) {
    EXPECT_EQ(http::describe(EADDRINUSE), "address already in use");
    EXPECT_EQ(http::describe(EMFILE), "too many open files");
}
