/*
 * Compares whole replies byte for byte, so that header order, spacing and the blank line count as
 * well as the content. Rejections are composed straight from a code and optional texts. Ordinary
 * replies start from a response, whose fate is worked out first and then handed to compose_reply
 * with the same context.
 */
#include "http/protocol/reply.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

TEST(Reply, Rejections) {
    // Begins with the CRLF that ends the status line, so a row puts the status text before it and
    // the body after it.
    const std::string head = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    struct {
        int code;
        // An empty body is replaced by the status text, with ": " and text added when given; a
        // body of its own replaces that and leaves the status line alone.
        std::string_view text, body;
        std::string want;
    } cases[] = {
        {400, {}, {}, "HTTP/1.1 400 Bad Request" + head + "400 Bad Request"},
        {400,
         "missing required Host header",
         {},
         "HTTP/1.1 400 Bad Request: missing required Host header" + head +
             "400 Bad Request: missing required Host header"},
        {431,
         {},
         {},
         "HTTP/1.1 431 Request Header Fields Too Large" + head + "431 Request Header Fields Too Large"},
        {501,
         {},
         "Unsupported transfer encoding",
         "HTTP/1.1 501 Not Implemented" + head + "Unsupported transfer encoding"},
        {505,
         "unsupported protocol version",
         {},
         "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + head +
             "505 HTTP Version Not Supported: unsupported protocol version"},
    };
    for (const auto& c : cases) {
        std::string out;
        http::compose_rejection(out, c.code, c.text, c.body);
        EXPECT_EQ(out, c.want) << c.code;
    }
}

// How the connection's end is named: the layer's own close comes before every header of the
// response, a responder's own Connection header stays in its sorted place, and neither is repeated.
TEST(Reply, ConnectionNamedOnce) {
    const auto closed_by_layer = [](http::response& w) { w.close_connection(); };
    const auto named_by_responder = [](http::response& w) { w.set_header("Connection", "close"); };
    struct {
        std::string_view name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*setup)(http::response&);
        http::reply_context ctx;
        std::string want;
    } cases[] = {
        {"layer, 1.1",
         closed_by_layer,
         {},
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nCache-Control: no-store\r\nDate: "
         "D\r\nContent-Length: 0\r\n\r\n"},
        {"layer, 1.0 keep-alive",
         closed_by_layer,
         {false, false, true, false},
         "HTTP/1.0 400 Bad Request\r\nConnection: close\r\nCache-Control: no-store\r\nDate: "
         "D\r\nContent-Length: 0\r\n\r\n"},
        {"responder, 1.1",
         named_by_responder,
         {},
         "HTTP/1.1 400 Bad Request\r\nCache-Control: no-store\r\nConnection: close\r\nDate: "
         "D\r\nContent-Length: 0\r\n\r\n"},
        {"responder, 1.0 keep-alive",
         named_by_responder,
         {false, false, true, false},
         "HTTP/1.0 400 Bad Request\r\nCache-Control: no-store\r\nConnection: close\r\nDate: "
         "D\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        http::response w;
        // Cache-Control sorts before Connection, so the two ways of closing give different orders:
        // the layer's line comes ahead of it, the responder's after it.
        w.set_header("Cache-Control", "no-store");
        w.set_status(400);
        c.setup(w);
        // Worked out after setup, since the close that setup asks for decides it.
        const http::fate f = http::fate_of(w, c.ctx);
        EXPECT_EQ(f, http::fate::close) << c.name;
        std::string out;
        http::compose_reply(out, w, c.ctx, f);
        // The date changes from run to run, so the expected texts hold D in its place.
        EXPECT_EQ(test::without_date(out), c.want) << c.name;
    }
}
