#include "http/protocol/reply.hpp"

#include <gtest/gtest.h>

TEST(Reply, Rejections) {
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
