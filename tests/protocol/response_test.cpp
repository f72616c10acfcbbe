#include "http/protocol/response.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

std::string without_date(std::string s) {
    return std::regex_replace(s, std::regex("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT"),
                              "Date: D");
}

const std::string prefix = "Hi there, I love ";

} // namespace

TEST(Response, WritesPassThroughTheBuffer) {
    http::response w;
    w.write(std::string(1000, 'a'));
    w.write(std::string(1500, 'b'));
    w.finish();
    EXPECT_TRUE(w.sent_early());
    EXPECT_EQ(w.pieces(), (std::vector<std::uint32_t>{2048, 452}));
    w.reset();
    w.write(std::string(2048, 'a'));
    w.finish();
    EXPECT_FALSE(w.sent_early());
    w.reset();
    w.write(std::string(3000, 'a'));
    w.finish();
    EXPECT_EQ(w.pieces(), (std::vector<std::uint32_t>{3000}));
}

TEST(Response, Print) {
    http::response w;
    http::print(w, "Hi there, I love %s!%%", {std::string_view("a%sb\0c", 6)});
    EXPECT_EQ(w.body(), std::string_view("Hi there, I love a%sb\0c!%", 25));
}

TEST(Response, Framing) {
    struct {
        const char* name;
        std::size_t name_len;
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
        if (c.limit_hit) {
            plan.limit_hit = true;
            plan.after = http::fate::close;
        }
        std::string out;
        http::compose_reply(out, w, c.ctx, plan);
        const std::string body = prefix + name + "!";
        std::string want = std::string(c.ctx.http11 ? "HTTP/1.1" : "HTTP/1.0") + " 200 OK\r\nDate: D\r\n" + c.head;
        if (c.body && c.head.find("chunked") != std::string::npos)
            want += "801\r\n" + body + "\r\n0\r\n\r\n";
        else if (c.body)
            want += body;
        EXPECT_EQ(without_date(out), want) << c.name;
        EXPECT_EQ(plan.after != http::fate::keep, c.close) << c.name;
    }
}

TEST(Response, LayersOwnClosingAnswerLeadsWithConnection) {
    struct {
        const char* name;
        http::reply_context ctx;
        int status;
        bool own_length;
        std::string want;
    } cases[] = {
        {"400 for *", {true, false, false, false}, 400, false,
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        {"417 on 1.0", {false, false, false, true}, 417, false,
         "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        {"OPTIONS * over its body limit", {false, false, true, false}, 200, true,
         "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: D\r\n\r\n"},
    };
    for (const auto& c : cases) {
        http::response w;
        w.set_status(c.status);
        if (c.own_length)
            w.set_header("Content-Length", "0");
        w.close_connection();
        w.finish();
        const http::reply_plan plan = http::plan_reply(w, c.ctx);
        std::string out;
        http::compose_reply(out, w, c.ctx, plan);
        EXPECT_EQ(without_date(out), c.want) << c.name;
        EXPECT_EQ(plan.after, http::fate::close) << c.name;
    }
}

TEST(Response, Rejections) {
    const std::string head = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    struct {
        int code;
        std::string_view text, body;
        std::string want;
    } cases[] = {
        {400, {}, {}, "HTTP/1.1 400 Bad Request" + head + "400 Bad Request"},
        {400, "missing required Host header", {},
         "HTTP/1.1 400 Bad Request: missing required Host header" + head + "400 Bad Request: missing required Host header"},
        {431, {}, {}, "HTTP/1.1 431 Request Header Fields Too Large" + head + "431 Request Header Fields Too Large"},
        {501, {}, "Unsupported transfer encoding", "HTTP/1.1 501 Not Implemented" + head + "Unsupported transfer encoding"},
        {505, "unsupported protocol version", {},
         "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + head +
             "505 HTTP Version Not Supported: unsupported protocol version"},
    };
    for (const auto& c : cases) {
        std::string out;
        http::compose_rejection(out, c.code, c.text, c.body);
        EXPECT_EQ(out, c.want) << c.code;
    }
}
