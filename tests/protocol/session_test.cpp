#include "http/protocol/router.hpp"
#include "http/protocol/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>

using next = http::session::next;

namespace {

void greet(http::response& w, const http::request& r) { http::print(w, "Hi there, I love %s!", {r.path.substr(1)}); }

struct run_result {
    std::string out;
    next last;
};

const http::router& routes() {
    static const http::router r = [] {
        http::router r;
        r.handle("/", greet);
        return r;
    }();
    return r;
}

// Drives a session as a connection would: the peer sends `input`, and when `eof` its end of stream
// comes with the last bytes.
run_result run(std::string_view input, bool eof = true) {
    http::session s(routes());
    s.start({});
    run_result r{"", next::read};
    bool ended = false;
    for (;;) {
        r.last = s.advance();
        r.out += s.output();
        s.output().clear();
        if (r.last == next::write)
            continue;
        if (r.last != next::read)
            break;
        if (!input.empty()) {
            const std::span<char> space = s.input_space();
            const std::size_t n = std::min(space.size(), input.size());
            std::memcpy(space.data(), input.data(), n);
            input.remove_prefix(n);
            s.commit(n);
            if (input.empty() && eof) {
                s.end_of_input(false);
                ended = true;
            }
        } else if (eof && !ended) {
            s.end_of_input(false);
            ended = true;
        } else {
            break;
        }
    }
    r.out = std::regex_replace(r.out, std::regex("Date: [^\r]+\r\n"), "Date: D\r\n");
    return r;
}

std::string rejection(std::string status, std::string body = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           (body.empty() ? status : body);
}

std::string greeting(std::string name, std::string connection = "", std::string version = "HTTP/1.1") {
    const std::string body = "Hi there, I love " + name + "!";
    return version + " 200 OK\r\nDate: D\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\n" + (connection.empty() ? "" : "Connection: " + connection + "\r\n") +
           "\r\n" + body;
}

const std::string get_a = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";

} // namespace

TEST(Session, Rejections) {
    struct {
        const char* name;
        std::string input;
        std::string out;
        next last;
    } cases[] = {
        {"malformed", "GET / HTTP/1.1 x\r\n\r\n", rejection("400 Bad Request"), next::close},
        {"half a request line, then the end", "GET / HT", rejection("400 Bad Request"), next::close},
        {"head cut short", "GET / HTTP/1.1\r\nHost: h\r\n", rejection("400 Bad Request"), next::close},
        {"nothing sent", "", "", next::close},
        {"missing Host", "GET / HTTP/1.1\r\n\r\n", rejection("400 Bad Request: missing required Host header"),
         next::close},
        {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", rejection("400 Bad Request: malformed Host header"),
         next::close},
        {"invalid header name", "GET / HTTP/1.1\r\nHost: h\r\nA B: c\r\n\r\n",
         rejection("400 Bad Request: invalid header name"), next::close},
        {"version 2.1", "GET / HTTP/2.1\r\n\r\n", rejection("505 HTTP Version Not Supported: unsupported protocol version"),
         next::close},
        {"gzip", "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         rejection("501 Not Implemented", "Unsupported transfer encoding"), next::close},
        {"head too large", "GET /" + std::string(http::max_head_bytes, 'a'),
         rejection("431 Request Header Fields Too Large"), next::close},
        {"stray line end after GET", get_a + "\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
         greeting("a") + rejection("400 Bad Request"), next::close},
        {"a reply, then the rejection", get_a + "BAD\r\n\r\n", greeting("a") + rejection("400 Bad Request"),
         next::close},
    };
    for (const auto& c : cases) {
        const run_result r = run(c.input);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.last, c.last) << c.name;
    }
}

// A connection the server closes while its peer may still send is reset by the kernel when bytes
// arrive after the close, and the reset destroys replies the peer has not read yet: it lingers
// instead, whatever the input held. Once the peer has ended its side, it closes at once.
TEST(Session, ServerClosesLingerUntilThePeerEnds) {
    const std::string inputs[] = {
        "GET / HTTP/1.1\r\nHost: x\r\nGarbage\r\n\r\n",
        "GET / HTTP/2.1\r\n\r\nmore",
        "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
        "GET / HTTP/1.0\r\n\r\nGET",
        get_a + "BAD\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\nabc",
    };
    for (const std::string& input : inputs) {
        EXPECT_EQ(run(input, false).last, next::linger) << input.substr(0, 40);
        EXPECT_EQ(run(input, true).last, next::close) << input.substr(0, 40);
    }
}

TEST(Session, ConnectionReuse) {
    const std::string expect_failed_11 = "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n";
    struct {
        const char* name;
        std::string input;
        bool eof;
        std::string out;
        next last;
    } cases[] = {
        {"pipelined", get_a + "GET /b HTTP/1.1\r\nHost: h\r\n\r\n", false, greeting("a") + greeting("b"), next::read},
        {"kept, then the end", get_a, true, greeting("a"), next::close},
        {"kept, three bytes, then the end", get_a + "GET", true, greeting("a"), next::close},
        {"close asked", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + get_a, true,
         greeting("a", "close"), next::close},
        {"1.0", "GET /a HTTP/1.0\r\n\r\n" + get_a, true, greeting("a", "", "HTTP/1.0"), next::close},
        {"1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get_a, false,
         greeting("a", "keep-alive", "HTTP/1.0") + greeting("a"), next::read},
        {"small POST body drained", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789" + get_a, false,
         greeting("p") + greeting("a"), next::read},
        {"stray line end after POST", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx\r\n" + get_a, false,
         greeting("p") + greeting("a"), next::read},
        {"chunked POST drained", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + get_a,
         false, greeting("p") + greeting("a"), next::read},
        {"bad chunk", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + get_a, false,
         greeting("p", "close"), next::linger},
        {"declared at the drain limit", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 262144\r\n\r\n", false,
         greeting("p", "close"), next::linger},
        {"declared at the drain limit on 1.0 keep-alive",
         "POST /p HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 262144\r\n\r\n", false,
         greeting("p", "close", "HTTP/1.0"), next::linger},
        {"declared past the drain limit", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 262145\r\n\r\n", false,
         greeting("p", "close"), next::linger},
        {"closing request with a declared body", "POST /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 5\r\n\r\n", false,
         greeting("p", "close"), next::linger},
        {"declared below the drain limit, waits for the body", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789",
         false, "", next::read},
        {"body cut short", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789", true,
         greeting("p", "close"), next::close},
        {"1.0 body cut short", "POST /p HTTP/1.0\r\nContent-Length: 100\r\n\r\n0123456789", true,
         greeting("p", "", "HTTP/1.0"), next::close},
        {"100-continue", "PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", true,
         greeting("p", "close"), next::close},
        {"100-continue, the body sent", "PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nabcde",
         false, greeting("p", "close"), next::linger},
        {"100-continue, a body past the drain limit",
         "PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 300000\r\n\r\nabcde", false,
         greeting("p", "close"), next::linger},
        {"100-continue in a list", "PUT /p HTTP/1.1\r\nHost: h\r\nExpect: foo, 100-Continue\r\nContent-Length: 5\r\n\r\nabcde",
         false, greeting("p", "close"), next::linger},
        {"100-continue with more words", "PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue foo\r\n\r\n", false,
         expect_failed_11, next::linger},
        {"100-continue folded onto more", "PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n foo\r\n\r\n", false,
         expect_failed_11, next::linger},
        {"100-continue on 1.0 is ignored", "PUT /p HTTP/1.0\r\nExpect: 100-continue\r\nConnection: keep-alive\r\n\r\n",
         false, greeting("p", "keep-alive", "HTTP/1.0"), next::read},
        {"417", "GET /p HTTP/1.1\r\nHost: h\r\nExpect: bar\r\n\r\n" + get_a, false, expect_failed_11, next::linger},
        {"417 on 1.0", "GET /p HTTP/1.0\r\nExpect: bar\r\n\r\n", false,
         "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n", next::linger},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'x') + get_a,
         false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n" + greeting("a"), next::read},
        {"OPTIONS * long body", "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'x'),
         false, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: D\r\n\r\n", next::linger},
        {"GET *", "GET * HTTP/1.1\r\nHost: h\r\n\r\n" + get_a, false,
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n", next::linger},
        {"GET * on 1.0 keep-alive", "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get_a, false,
         "HTTP/1.0 400 Bad Request\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n" + greeting("a"),
         next::read},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false,
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n", next::linger},
    };
    for (const auto& c : cases) {
        const run_result r = run(c.input, c.eof);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.last, c.last) << c.name;
    }
}

TEST(Session, LargeChunkedBodyClosesTheConnection) {
    std::string body;
    for (int i = 0; i < 300; ++i)
        body += "400\r\n" + std::string(1024, 'x') + "\r\n";
    const run_result r = run("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n", false);
    EXPECT_EQ(r.out, greeting("p", "close"));
    EXPECT_EQ(r.last, next::linger);
}

// Requests framed in ways that peers may read differently. Each hides a request where a peer that
// trusted another framing would see a body; that request must never be served on the connection.
TEST(Session, AmbiguousFramingNeverServesAHiddenRequest) {
    const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string chunked_end = "0\r\n\r\n" + hidden;
    const std::string len = std::to_string(chunked_end.size());
    const std::string close_400 = "HTTP/1.1 400 Bad Request\r\n";
    struct {
        const char* name;
        std::string input;
        std::string status; // the status line of the one reply
    } cases[] = {
        {"two differing lengths", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: " + len +
         "\r\n\r\n" + chunked_end, close_400},
        {"length and chunked", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: " + len +
         "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_end, "HTTP/1.1 200 OK\r\n"},
        {"chunked, then length", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" +
         chunked_end, "HTTP/1.1 200 OK\r\n"},
        {"spaced and cased coding", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  \tCHUNKED \r\nContent-Length: " +
         len + "\r\n\r\n" + chunked_end, "HTTP/1.1 200 OK\r\n"},
        {"coding list", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity, chunked\r\n\r\n" + chunked_end,
         "HTTP/1.1 501 Not Implemented\r\n"},
        {"coding with a comma", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked,\r\n\r\n" + chunked_end,
         "HTTP/1.1 501 Not Implemented\r\n"},
        {"duplicate coding lines", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
         chunked_end, "HTTP/1.1 501 Not Implemented\r\n"},
        {"folded coding", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\nContent-Length: " + len +
         "\r\n\r\n" + chunked_end, "HTTP/1.1 200 OK\r\n"},
        {"coding on 1.0", "POST /p HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_end,
         "HTTP/1.0 200 OK\r\n"},
        {"chunk size past 64 bits", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000005\r\n" +
         hidden, "HTTP/1.1 200 OK\r\n"},
        {"bare LF in a chunk line", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\r\n" +
         chunked_end, "HTTP/1.1 200 OK\r\n"},
        {"space before the colon", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding : chunked\r\nContent-Length: " + len +
         "\r\n\r\n" + chunked_end, "HTTP/1.1 400 Bad Request: invalid header name\r\n"},
    };
    for (const auto& c : cases) {
        const run_result r = run(c.input, false);
        EXPECT_TRUE(r.out.starts_with(c.status)) << c.name << ": " << r.out;
        EXPECT_EQ(r.out.find("HTTP/1", 1), std::string::npos) << c.name << ": one reply only: " << r.out;
        EXPECT_EQ(r.last, next::linger) << c.name << ": the connection ends";
    }
    // Extensions are only ignored: the body ends where the chunks say, and the next request is served.
    const run_result r = run("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"b\"\r\nhello\r\n0\r\n\r\n" +
                             get_a, false);
    EXPECT_EQ(r.out, greeting("p") + greeting("a"));
}
