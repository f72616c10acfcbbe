/*
 * Checks the listen backlog derived from a limit file's text and the kernel version: unusable text
 * gives 128, and 4.0 caps at 65535 what 4.1 takes whole.
 */
#include "http/loop/listener.hpp"

#include <gtest/gtest.h>

TEST(Listener, Backlog) {
    struct {
        std::optional<std::string_view> file;
        int major, minor, want;
    } cases[] = {
        {"4096\n", 6, 1, 4096},
        {std::nullopt, 6, 1, 128},
        {"", 6, 1, 128},
        {"0\n", 6, 1, 128},
        {"-5\n", 6, 1, 128},
        {"abc\n", 6, 1, 128},
        {"16777214\n", 6, 1, 16777214},
        {"16777215\n", 6, 1, 128},
        {"100000\n", 4, 0, 65535},
        {"100000\n", 4, 1, 100000},
        {"  512 7\n", 6, 1, 512},
        {"99999999999999999999\n", 6, 1, 128},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::backlog_from(c.file, c.major, c.minor), c.want) << (c.file ? *c.file : "<none>");
}
