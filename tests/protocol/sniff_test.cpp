/*
 * Runs a table of bodies through http::sniff_content_type and compares each answer with the exact
 * Content-Type value, covering the control bytes that count as text, the ones that make a body
 * binary, and the font signature.
 */
#include "http/protocol/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string prefix = "Hi there, I love ";

} // namespace

// The prefix is 17 bytes, so 17 more put "LP" at offset 34, where it wins even with \x01 after it.
// With 494 the \x01 sits at index 511 and makes the body binary; with 495 it sits at index 512,
// past the bytes examined.
TEST(Sniff, Table) {
    struct {
        std::string body;
        std::string_view want;
    } cases[] = {
        {prefix + "!", "text/plain; charset=utf-8"},
        {prefix + "<b>hi</b>!", "text/plain; charset=utf-8"},
        {prefix + "\xc3\xa9\xff\xfe!", "text/plain; charset=utf-8"},
        {prefix + "\x1b\t\n\x0c\r\x7f!", "text/plain; charset=utf-8"},
        {prefix + "\x01!", "application/octet-stream"},
        {prefix + std::string(1, '\0') + "!", "application/octet-stream"},
        {prefix + "\x0b!", "application/octet-stream"},
        {prefix + "\x1c!", "application/octet-stream"},
        // Bodies are looked at eight bytes at a time: a binary byte after allowed controls, in the
        // overlapping tail, and in bodies shorter than eight bytes.
        {prefix + "\t\r\n" + std::string(9, 'a') + "\x01!", "application/octet-stream"},
        {prefix + "\t\x7f\x0e!", "application/octet-stream"},
        {"\x01", "application/octet-stream"},
        {"a\tb\x1b", "text/plain; charset=utf-8"},
        {"abcdefg\x10", "application/octet-stream"},
        {prefix + std::string(17, 'a') + "LP!", "application/vnd.ms-fontobject"},
        {prefix + std::string(17, 'a') + "LP\x01!", "application/vnd.ms-fontobject"},
        {prefix + std::string(17, 'a') + "lp!", "text/plain; charset=utf-8"},
        {prefix + std::string(17, 'a') + "L", "text/plain; charset=utf-8"},
        {prefix + std::string(17, 'a') + "LP", "application/vnd.ms-fontobject"},
        {prefix + std::string(494, 'a') + "\x01!", "application/octet-stream"},
        {prefix + std::string(495, 'a') + "\x01!", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::sniff_content_type(c.body), c.want) << c.body.size();
}
