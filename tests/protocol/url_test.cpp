/*
 * Pins down how request targets are split, decoded, cleaned and escaped. The parsing and cleaning
 * tests run tables, one row per input, while the decoding and escaping tests compare single
 * strings that pack many cases together. The append functions add to the string they are given, so
 * a test that reuses one has to clear it between calls.
 */
#include "http/protocol/url.hpp"

#include <gtest/gtest.h>

TEST(Url, ParseTarget) {
    struct {
        std::string_view target;
        // With connect set, a bare "h:443" is an authority; without it the same text is rejected.
        // A target starting with a slash is a path either way, as "/x/../y" shows, and it is not
        // cleaned here.
        bool connect, ok;
        std::string_view path, query, authority;
    } cases[] = {
        {"/a/b?c=d?e", false, true, "/a/b", "c=d?e", ""},
        {"/?", false, true, "/", "", ""},
        {"*", false, true, "*", "", ""},
        {"http://h/x", false, true, "/x", "", "h"},
        {"HTTPS+x.y-z://h.example:8080", false, true, "", "", "h.example:8080"},
        {"http://h:/x", false, true, "/x", "", "h:"},
        {"http://h?q", false, true, "", "q", "h"},
        {"http://[fe80::1]/", false, true, "/", "", "[fe80::1]"},
        {"http://[fe80::1/", false, false, "", "", ""},
        {"http://h:65536/", false, false, "", "", ""},
        {"http://h%zz/", false, false, "", "", ""},
        {"http://u:p@h/", false, false, "", "", ""},
        {"1http://h/", false, false, "", "", ""},
        {"h:443", false, false, "", "", ""},
        {"h:443", true, true, "", "", "h:443"},
        {"h:443/rest?q", true, true, "/rest", "q", "h:443"},
        {"/x/../y", true, true, "/x/../y", "", ""},
        {"", false, false, "", "", ""},
        {"/%41%zz", false, false, "", "", ""},
        {"/%", false, false, "", "", ""},
        {"/a%2fb", false, true, "/a%2fb", "", ""},
        {"/\x80\xff", false, true, "/\x80\xff", "", ""},
        {"/a\x1f", false, false, "", "", ""},
    };
    for (const auto& c : cases) {
        http::target_parts p;
        const bool ok = http::parse_target(c.target, c.connect, p);
        EXPECT_EQ(ok, c.ok) << c.target;
        // The parts are compared only after a successful parse, so the empty strings in the
        // rejected rows claim nothing about what a failure leaves in p.
        if (ok && c.ok) {
            EXPECT_EQ(p.path, c.path) << c.target;
            EXPECT_EQ(p.query, c.query) << c.target;
            EXPECT_EQ(p.authority, c.authority) << c.target;
        }
    }
}

TEST(Url, PercentDecode) {
    std::string out;
    http::append_percent_decoded(out, "/a%20b%2F%2fc+%e9%00");
    // The length 10 is explicit because the decoded text ends in a NUL, which a plain literal
    // would lose. The plus stays a plus.
    EXPECT_EQ(out, std::string("/a b//c+\xe9\0", 10));
}

TEST(Url, CleanPath) {
    struct {
        std::string_view in, want;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"a", "/a"},
        {"a/", "/a/"},
        {"/a/../b", "/b"},
        {"/a//b", "/a/b"},
        {"/a/./b/", "/a/b/"},
        {"/..", "/"},
        {"/../../a", "/a"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"//", "/"},
        {"/./", "/"},
        {"/a/.../b", "/a/.../b"},
        {"/a/..b/.c", "/a/..b/.c"},
        {"/a/b/c/../../d", "/a/d"},
        {"/x/../y", "/y"},
        {"///a///", "/a/"},
    };
    for (const auto& c : cases) {
        std::string out;
        http::clean_path(c.in, out);
        EXPECT_EQ(out, c.want) << c.in;
        EXPECT_TRUE(http::is_canonical_path(out)) << out;
        // An input is canonical exactly when cleaning leaves it unchanged, so "/a/" passes and
        // "a/" does not.
        EXPECT_EQ(http::is_canonical_path(c.in), c.in == c.want) << c.in;
    }
}

TEST(Url, CleanPathIsLinear) {
    std::string nasty;
    // Each round enters "a", leaves it, then tries to climb above the root, so 1.6 million bytes
    // must collapse to "/". Rescanning the path on every ".." would show up as a very slow test.
    for (int i = 0; i < 200000; ++i)
        nasty += "/a/../..";
    std::string out;
    http::clean_path(nasty, out);
    EXPECT_EQ(out, "/");
}

TEST(Url, Escapes) {
    std::string out;
    http::append_escaped_path(out, "/a b/\xc3\xa9?#%~$&+,:;=@");
    EXPECT_EQ(out, "/a%20b/%C3%A9%3F%23%25~$&+,:;=@");
    out.clear();
    http::append_hex_escaped_non_ascii(out, "/a?q=\xc3\xa9 x");
    EXPECT_EQ(out, "/a?q=%c3%a9 x");
    out.clear();
    http::append_html_escaped(out, "/a?b=1&c=<'\">");
    EXPECT_EQ(out, "/a?b=1&amp;c=&lt;&#39;&#34;&gt;");
}
