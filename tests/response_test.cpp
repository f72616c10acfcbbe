/*
 * Covers the reply side: the sniffed type, the date text, the buffering of body writes, and the
 * final bytes on the wire. The framing test goes through the whole sequence: print fills a
 * response, finish ends it, plan_reply decides how to frame it, and compose_reply writes the
 * bytes. The clock is kept out of the comparison by replacing the Date value before the reply is
 * checked.
 */
#include "http/date.hpp"
#include "http/response.hpp"
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Only a well-formed date is replaced, so a malformed one stays in the text and fails the
// comparison.
std::string without_date(std::string s) {
    return std::regex_replace(s, std::regex("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT"),
                              "Date: D");
}

const std::string prefix = "Hi there, I love ";

} // namespace

TEST(Sniff, Table) {
    struct {
        // An owning string, since bodies are built by concatenation and one holds a NUL; that one
        // uses std::string(1, '\0') because a literal would end at the NUL.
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

TEST(Date, ImfFixdate) {
    char buf[http::imf_fixdate_size];
    http::format_imf_fixdate(784111777, buf);
    // The view takes its length from the array, so no terminator is needed, and the match requires
    // imf_fixdate_size to be exactly the 29 characters of this form.
    EXPECT_EQ(std::string_view(buf, sizeof buf), "Sun, 06 Nov 1994 08:49:37 GMT");
    // One second before the year 2100, so every field is at its end-of-year limit.
    http::format_imf_fixdate(4102444799, buf);
    EXPECT_EQ(std::string_view(buf, sizeof buf), "Thu, 31 Dec 2099 23:59:59 GMT");
    EXPECT_EQ(http::current_date().size(), http::imf_fixdate_size);
}

TEST(Response, WritesPassThroughTheBuffer) {
    http::response w;
    w.write(std::string(1000, 'a'));
    // The 1000 bytes already held leave room for 1048 of these, which completes a piece of 2048;
    // the other 452 go out at finish.
    w.write(std::string(1500, 'b'));
    w.finish();
    EXPECT_TRUE(w.sent_early());
    EXPECT_EQ(w.pieces(), (std::vector<std::uint32_t>{2048, 452}));
    w.reset();
    // Exactly 2048 bytes still fit, so nothing leaves before finish. One byte more is what turns a
    // reply into a streamed one.
    w.write(std::string(2048, 'a'));
    w.finish();
    EXPECT_FALSE(w.sent_early());
    w.reset();
    // A write larger than the buffer, arriving while it is empty, stays one piece of 3000 instead
    // of being cut at 2048.
    w.write(std::string(3000, 'a'));
    w.finish();
    EXPECT_EQ(w.pieces(), (std::vector<std::uint32_t>{3000}));
}

TEST(Response, Print) {
    http::response w;
    // The argument's own "%s" and NUL must come through untouched, while "%%" in the format gives
    // one percent sign: 17 + 6 + 2 = 25 bytes.
    http::print(w, "Hi there, I love %s!%%", {std::string_view("a%sb\0c", 6)});
    EXPECT_EQ(w.body(), std::string_view("Hi there, I love a%sb\0c!%", 25));
}

TEST(Response, Framing) {
    struct {
        const char* name;
        // The body is 18 bytes plus this, so 2030 gives 2048, the largest reply that still gets a
        // Content-Length from the buffer, and 2031 gives 2049.
        std::size_t name_len;
        // In order, the flags are HTTP/1.1, a HEAD request, a 1.0 client asking for keep-alive,
        // and a connection that is to close. A 2049-byte body on 1.0 has neither length nor
        // chunks, so closing marks its end and keep-alive is dropped; for HEAD no body follows, so
        // the connection can stay open.
        http::reply_context ctx;
        bool limit_hit;
        std::string head; // after the status line and Date
        bool body, close;
    } cases[] = {
        {"root", 0, {true, false, false, false}, false,
         "Content-Length: 18\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", true, false},
        {"2048 bytes", 2030, {true, false, false, false}, false,
         "Content-Length: 2048\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", true, false},
        {"2049 bytes chunked", 2031, {true, false, false, false}, false,
         "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n", true, false},
        {"2049 bytes on 1.0", 2031, {false, false, false, true}, false,
         "Content-Type: text/plain; charset=utf-8\r\n\r\n", true, true},
        {"2049 bytes, close asked", 2031, {true, false, false, true}, false,
         "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n", true,
         true},
        {"HEAD", 0, {true, true, false, false}, false,
         "Content-Length: 18\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", false, false},
        {"HEAD 2049", 2031, {true, true, false, false}, false, "Content-Type: text/plain; charset=utf-8\r\n\r\n",
         false, false},
        {"1.0 keep-alive", 0, {false, false, true, false}, false,
         "Content-Length: 18\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\n", true,
         false},
        {"1.0 keep-alive, 2049", 2031, {false, false, true, false}, false,
         "Content-Type: text/plain; charset=utf-8\r\n\r\n", true, true},
        {"1.0 keep-alive HEAD 2049", 2031, {false, true, true, false}, false,
         "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\n", false, false},
        {"1.0", 0, {false, false, false, true}, false,
         "Content-Length: 18\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", true, true},
        {"1.1 close", 0, {true, false, false, true}, false,
         "Content-Length: 18\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n", true, true},
        {"body limit on 1.0 keep-alive", 0, {false, false, true, false}, true,
         "Content-Length: 18\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n", true, true},
    };
    for (const auto& c : cases) {
        http::response w;
        const std::string name(c.name_len, 'n');
        http::print(w, "Hi there, I love %s!", {name});
        w.finish();
        http::reply_plan plan = http::plan_reply(w, c.ctx);
        // Set by hand between planning and composing, because the context has no flag for it. This
        // row expects "Connection: close" even on 1.0, where an ordinary closing reply leaves the
        // header out.
        if (c.limit_hit)
            plan.limit_hit = plan.close = true;
        std::string out;
        http::compose_reply(out, w, c.ctx, plan);
        const std::string body = prefix + name + "!";
        std::string want = std::string(c.ctx.http11 ? "HTTP/1.1" : "HTTP/1.0") + " 200 OK\r\nDate: D\r\n" + c.head;
        // 801 is hexadecimal for 2049: the whole body is expected as a single chunk, followed by
        // the empty chunk that ends it.
        if (c.body && c.head.find("chunked") != std::string::npos)
            want += "801\r\n" + body + "\r\n0\r\n\r\n";
        else if (c.body)
            want += body;
        EXPECT_EQ(without_date(out), want) << c.name;
        EXPECT_EQ(plan.close, c.close) << c.name;
    }
}
