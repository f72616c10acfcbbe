/*
 * Feeds raw bytes to a session and checks the exact replies together with the last step the
 * session asks for: read when it waits for more on a kept connection, end when the connection is
 * over. run plays the connection's part, calling advance, taking the output and committing input
 * until the session ends or the peer has nothing more to give. Tables of named cases go through it
 * for rejected heads, reply framing, connection reuse and bodies whose length is ambiguous. The
 * test of a partial head drives the session by hand, because it has to step in between commit and
 * advance.
 */
#include "http/protocol/session.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using next = http::session::next;
using test::greeting;
using test::rejection;

namespace {

// out joins the output of the whole run, so pipelined replies stand one after another in it. last
// is the step that stopped the loop: read means the session still waits for input, so the
// connection was kept.
struct run_result {
    std::string out;
    next last;
};

// Drives a session as a connection would: the peer sends `input`, and when `eof` its end of stream
// comes with the last bytes.
run_result run(std::string_view input, bool eof = true) {
    http::session s(test::greeting_routes());
    s.start({});
    run_result r{"", next::read};
    // Keeps end_of_input to one call. If the session still asks to read after it, the loop stops
    // with last at read, so a case that expects end fails instead of hanging.
    bool ended = false;
    for (;;) {
        r.last = s.advance();
        // Output is taken before the step is looked at, because the final reply can come together
        // with end or read. Clearing it keeps the same bytes from being added again on the next
        // round.
        r.out += s.output();
        s.output().clear();
        // The bytes count as sent once they are cleared, so the session is asked again without
        // being given input.
        if (r.last == next::write)
            continue;
        if (r.last != next::read)
            break;
        if (!input.empty()) {
            const std::span<char> space = s.input_space();
            // The space may be smaller than what is left; the remainder goes in on later rounds.
            // The loop counts on some space being offered whenever the session asks to read, or it
            // would make no progress.
            const std::size_t n = std::min(space.size(), input.size());
            std::memcpy(space.data(), input.data(), n);
            input.remove_prefix(n);
            s.commit(n);
            // The end is signalled before advance has seen these last bytes, as when a peer sends
            // and closes at once. Complete requests among them must still be answered.
            if (input.empty() && eof) {
                s.end_of_input(false);
                ended = true;
            }
        } else if (eof && !ended) {
            // Reached when input was empty from the start; otherwise the end has already gone in
            // with the last bytes.
            s.end_of_input(false);
            ended = true;
        } else {
            // The peer stays silent but connected, so last remains read.
            break;
        }
    }
    r.out = test::without_date(r.out);
    return r;
}

// A complete request that asks for no close. Cases append it as a probe: a second greeting shows
// that the connection was kept and that reading resumed at the right byte, while its absence shows
// that nothing after the first request was served.
const std::string get_a = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";

} // namespace

// Each case must end the connection, and a stream with no bytes at all ends it without a reply.
// The oversized head is five bytes past http::max_head_bytes and has no line end, so its size is
// what gets it refused. A stray line end after a GET is an error here, while ConnectionReuse
// accepts one after a POST body.
TEST(Session, Rejections) {
    struct {
        const char* name;
        std::string input;
        std::string out;
        next last;
    } cases[] = {
        {"malformed", "GET / HTTP/1.1 x\r\n\r\n", rejection("400 Bad Request"), next::end},
        {"half a request line, then the end", "GET / HT", rejection("400 Bad Request"), next::end},
        {"head cut short", "GET / HTTP/1.1\r\nHost: h\r\n", rejection("400 Bad Request"), next::end},
        {"nothing sent", "", "", next::end},
        {"missing Host", "GET / HTTP/1.1\r\n\r\n", rejection("400 Bad Request: missing required Host header"),
         next::end},
        {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
         rejection("400 Bad Request: malformed Host header"), next::end},
        {"invalid header name", "GET / HTTP/1.1\r\nHost: h\r\nA B: c\r\n\r\n",
         rejection("400 Bad Request: invalid header name"), next::end},
        {"version 2.1", "GET / HTTP/2.1\r\n\r\n",
         rejection("505 HTTP Version Not Supported: unsupported protocol version"), next::end},
        {"gzip", "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         rejection("501 Not Implemented", "Unsupported transfer encoding"), next::end},
        {"head too large", "GET /" + std::string(http::max_head_bytes, 'a'),
         rejection("431 Request Header Fields Too Large"), next::end},
        {"stray line end after GET", get_a + "\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
         greeting("a") + rejection("400 Bad Request"), next::end},
        {"a reply, then the rejection", get_a + "BAD\r\n\r\n", greeting("a") + rejection("400 Bad Request"),
         next::end},
    };
    for (const auto& c : cases) {
        // The end of stream is sent as well, since a head cut short would otherwise leave the
        // session waiting at read.
        const run_result r = run(c.input);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.last, c.last) << c.name;
    }
}

// How each reply is framed and what becomes of its connection, as a client sees it: a known length,
// chunks on HTTP/1.1, or the end of the connection on HTTP/1.0; the Connection header names a close on
// HTTP/1.1 and a kept connection on HTTP/1.0.
TEST(Session, Framing) {
    // The greeting adds 18 bytes around the name, 17 before it and one after, so these names give
    // bodies of 2048 and 2049 bytes. The first still goes out with a known length; one byte more
    // and the headers leave before the length is known.
    const std::string n2030(2030, 'n'), n2031(2031, 'n');
    const std::string body2031 = "Hi there, I love " + n2031 + "!";
    const std::string type = "Content-Type: text/plain; charset=utf-8\r\n";
    // 801 is hexadecimal for 2049: the whole body travels as one chunk, followed by the empty
    // chunk that ends it. The type comes first so that the close case can cut it off with substr
    // and put its Connection line in between, as header order counts in the comparison.
    const std::string chunked =
        type + "Transfer-Encoding: chunked\r\n\r\n801\r\n" + body2031 + "\r\n0\r\n\r\n";
    // On HTTP/1.0 a body of unknown length can be ended only by closing, so keep-alive is not
    // honoured for 2049 bytes. A HEAD reply has no body to delimit, so the same request as HEAD
    // keeps the connection.
    struct {
        const char* name;
        std::string request;
        std::string reply;
        next last;
    } cases[] = {
        {"2048 bytes", "GET /" + n2030 + " HTTP/1.1\r\nHost: h\r\n\r\n", greeting(n2030), next::read},
        {"2049 bytes, chunked", "GET /" + n2031 + " HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\n" + chunked, next::read},
        {"2049 bytes on 1.0, ended by the close", "GET /" + n2031 + " HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\nDate: D\r\n" + type + "\r\n" + body2031, next::end},
        {"2049 bytes, close asked", "GET /" + n2031 + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\n" + type + "Connection: close\r\n" + chunked.substr(type.size()),
         next::end},
        {"HEAD", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 18\r\n" + type + "\r\n", next::read},
        {"HEAD of 2049 bytes", "HEAD /" + n2031 + " HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\n" + type + "\r\n", next::read},
        {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         greeting("", "keep-alive", "HTTP/1.0"), next::read},
        {"1.0 keep-alive, 2049 bytes", "GET /" + n2031 + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nDate: D\r\n" + type + "\r\n" + body2031, next::end},
        {"1.0 keep-alive, HEAD of 2049 bytes",
         "HEAD /" + n2031 + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nDate: D\r\n" + type + "Connection: keep-alive\r\n\r\n", next::read},
        {"1.0", "GET / HTTP/1.0\r\n\r\n", greeting("", "", "HTTP/1.0"), next::end},
        {"1.1, close asked", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", greeting("", "close"),
         next::end},
    };
    for (const auto& c : cases) {
        // No end of stream is sent, so end in a case is the session's own decision and not an
        // answer to the peer leaving.
        const run_result r = run(c.request, false);
        EXPECT_EQ(r.out, c.reply) << c.name;
        EXPECT_EQ(r.last, c.last) << c.name;
    }
}

TEST(Session, ConnectionReuse) {
    // Connection stands ahead of Date here, unlike in the 400 reply to GET * on 1.0 keep-alive,
    // where it comes last; the comparison is exact, so the order matters.
    const std::string expect_failed_11 =
        "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n";
    // An unread body must be drained before the next request can be found. A declared length of
    // 262144 or more is not worth draining, so the greeting goes out at once with a close. Below
    // that the reply is held back: with 10 of 100 bytes sent there is no output yet and the
    // session asks to read. If the stream then ends, the greeting comes with a close. OPTIONS *
    // has a smaller limit: 4096 bytes are drained, 4097 close the connection.
    struct {
        const char* name;
        std::string input;
        // False leaves the stream open, so that last tells a kept connection from one the session
        // closed by itself.
        bool eof;
        // With Expect: 100-continue no interim reply appears, and the greeting closes the
        // connection even when the body has arrived, since the peer may or may not send it. Other
        // expectations get 417 without a greeting, and so does 100-continue followed by more
        // words, on the same line or folded. Three leftover bytes after a served request are
        // dropped silently when the stream ends.
        std::string out;
        next last;
    } cases[] = {
        {"pipelined", get_a + "GET /b HTTP/1.1\r\nHost: h\r\n\r\n", false, greeting("a") + greeting("b"),
         next::read},
        {"kept, then the end", get_a, true, greeting("a"), next::end},
        {"kept, three bytes, then the end", get_a + "GET", true, greeting("a"), next::end},
        {"close asked", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" + get_a, true,
         greeting("a", "close"), next::end},
        {"1.0", "GET /a HTTP/1.0\r\n\r\n" + get_a, true, greeting("a", "", "HTTP/1.0"), next::end},
        {"1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get_a, false,
         greeting("a", "keep-alive", "HTTP/1.0") + greeting("a"), next::read},
        {"small POST body drained",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789" + get_a, false,
         greeting("p") + greeting("a"), next::read},
        {"stray line end after POST", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx\r\n" + get_a,
         false, greeting("p") + greeting("a"), next::read},
        {"chunked POST drained",
         "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + get_a,
         false, greeting("p") + greeting("a"), next::read},
        {"bad chunk", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + get_a,
         false, greeting("p", "close"), next::end},
        {"declared at the drain limit", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 262144\r\n\r\n",
         false, greeting("p", "close"), next::end},
        {"declared at the drain limit on 1.0 keep-alive",
         "POST /p HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 262144\r\n\r\n", false,
         greeting("p", "close", "HTTP/1.0"), next::end},
        {"declared past the drain limit", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 262145\r\n\r\n",
         false, greeting("p", "close"), next::end},
        {"closing request with a declared body",
         "POST /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 5\r\n\r\n", false,
         greeting("p", "close"), next::end},
        {"declared below the drain limit, waits for the body",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789", false, "", next::read},
        {"body cut short", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789", true,
         greeting("p", "close"), next::end},
        {"1.0 body cut short", "POST /p HTTP/1.0\r\nContent-Length: 100\r\n\r\n0123456789", true,
         greeting("p", "", "HTTP/1.0"), next::end},
        {"100-continue", "PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         true, greeting("p", "close"), next::end},
        {"100-continue, the body sent",
         "PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nabcde", false,
         greeting("p", "close"), next::end},
        {"100-continue, a body past the drain limit",
         "PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 300000\r\n\r\nabcde", false,
         greeting("p", "close"), next::end},
        {"100-continue in a list",
         "PUT /p HTTP/1.1\r\nHost: h\r\nExpect: foo, 100-Continue\r\nContent-Length: 5\r\n\r\nabcde", false,
         greeting("p", "close"), next::end},
        {"100-continue with more words", "PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue foo\r\n\r\n",
         false, expect_failed_11, next::end},
        {"100-continue folded onto more",
         "PUT /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n foo\r\n\r\n", false, expect_failed_11,
         next::end},
        {"100-continue on 1.0 is ignored",
         "PUT /p HTTP/1.0\r\nExpect: 100-continue\r\nConnection: keep-alive\r\n\r\n", false,
         greeting("p", "keep-alive", "HTTP/1.0"), next::read},
        {"417", "GET /p HTTP/1.1\r\nHost: h\r\nExpect: bar\r\n\r\n" + get_a, false, expect_failed_11,
         next::end},
        {"417 on 1.0", "GET /p HTTP/1.0\r\nExpect: bar\r\n\r\n", false,
         "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
         next::end},
        {"OPTIONS *",
         "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'x') + get_a,
         false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n" + greeting("a"), next::read},
        {"OPTIONS * long body",
         "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'x'), false,
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: D\r\n\r\n", next::end},
        {"GET *", "GET * HTTP/1.1\r\nHost: h\r\n\r\n" + get_a, false,
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n", next::end},
        {"GET * on 1.0 keep-alive", "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get_a, false,
         "HTTP/1.0 400 Bad Request\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n" +
             greeting("a"),
         next::read},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false,
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n", next::end},
    };
    for (const auto& c : cases) {
        const run_result r = run(c.input, c.eof);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.last, c.last) << c.name;
    }
}

TEST(Session, LargeChunkedBodyClosesTheConnection) {
    std::string body;
    // Each chunk holds 400 hexadecimal, that is 1024 bytes, so the body comes to 307200 bytes,
    // past the drain limit of 262144. No length is declared, so the session can find this out only
    // by reading.
    for (int i = 0; i < 300; ++i)
        body += "400\r\n" + std::string(1024, 'x') + "\r\n";
    const run_result r =
        run("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n", false);
    // The greeting is still complete, now with a close, and nothing left of the body is taken for
    // another request.
    EXPECT_EQ(r.out, greeting("p", "close"));
    EXPECT_EQ(r.last, next::end);
}

// Requests framed in ways that peers may read differently. Each hides a request where a peer that
// trusted another framing would see a body; that request must never be served on the connection.
TEST(Session, AmbiguousFramingNeverServesAHiddenRequest) {
    // This request is 35 bytes long. With the five bytes of the empty last chunk in front, len
    // becomes 40: a peer going by that length sees one body, while a peer going by chunks sees an
    // empty body and then this request.
    const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string chunked_end = "0\r\n\r\n" + hidden;
    const std::string len = std::to_string(chunked_end.size());
    // The line end is part of the match, so a 400 with a further explanation, as for the space
    // before the colon, does not pass for this one.
    const std::string close_400 = "HTTP/1.1 400 Bad Request\r\n";
    // A 200 means the request itself was served under one framing, yet the connection must still
    // close. The chunk size 10000000000000005 is 2^64 + 5, which would read as a harmless 5 if it
    // were cut to 64 bits. Lists and repeated codings are refused with 501, even where each coding
    // named is chunked.
    struct {
        const char* name;
        std::string input;
        std::string status; // the status line of the one reply
    } cases[] = {
        {"two differing lengths",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: " + len + "\r\n\r\n" +
             chunked_end,
         close_400},
        {"length and chunked",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: " + len + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked_end,
         "HTTP/1.1 200 OK\r\n"},
        {"chunked, then length",
         "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" +
             chunked_end,
         "HTTP/1.1 200 OK\r\n"},
        {"spaced and cased coding",
         "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  \tCHUNKED \r\nContent-Length: " + len +
             "\r\n\r\n" + chunked_end,
         "HTTP/1.1 200 OK\r\n"},
        {"coding list",
         "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity, chunked\r\n\r\n" + chunked_end,
         "HTTP/1.1 501 Not Implemented\r\n"},
        {"coding with a comma",
         "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked,\r\n\r\n" + chunked_end,
         "HTTP/1.1 501 Not Implemented\r\n"},
        {"duplicate coding lines",
         "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked_end,
         "HTTP/1.1 501 Not Implemented\r\n"},
        {"folded coding",
         "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\nContent-Length: " + len +
             "\r\n\r\n" + chunked_end,
         "HTTP/1.1 200 OK\r\n"},
        {"coding on 1.0",
         "POST /p HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_end,
         "HTTP/1.0 200 OK\r\n"},
        {"chunk size past 64 bits",
         "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000005\r\n" + hidden,
         "HTTP/1.1 200 OK\r\n"},
        {"bare LF in a chunk line",
         "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\r\n" + chunked_end,
         "HTTP/1.1 200 OK\r\n"},
        {"space before the colon",
         "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding : chunked\r\nContent-Length: " + len + "\r\n\r\n" +
             chunked_end,
         "HTTP/1.1 400 Bad Request: invalid header name\r\n"},
    };
    for (const auto& c : cases) {
        const run_result r = run(c.input, false);
        EXPECT_TRUE(r.out.starts_with(c.status)) << c.name << ": " << r.out;
        // The search starts at 1 to step over the first reply's own status line; any later match
        // would be a second reply, on either 1.0 or 1.1.
        EXPECT_EQ(r.out.find("HTTP/1", 1), std::string::npos) << c.name << ": one reply only: " << r.out;
        // The stream was left open, so at read the session would still be willing to take the
        // hidden request.
        EXPECT_EQ(r.last, next::end) << c.name << ": the connection ends";
    }
    // Extensions are only ignored: the body ends where the chunks say, and the next request is served.
    const run_result r = run(
        "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"b\"\r\nhello\r\n0\r\n\r\n" +
            get_a,
        false);
    // The counterpart to the table: with unambiguous framing, a chunk extension alone must not
    // cost the connection.
    EXPECT_EQ(r.out, greeting("p") + greeting("a"));
}

// A partial head the loop fits to its bytes while it waits for memory, then refuses: answered as a head
// too large, and nothing of it is kept.
TEST(Session, PartialHeadShortOfMemory) {
    // 33 bytes of request and header name plus the padding make 70033, with no line end, so the
    // head stays incomplete.
    const std::string head = "GET /a HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(70'000, 'p');
    http::session s(test::greeting_routes());
    s.start({});
    // Unlike run, this commits everything before the first advance, so the buffer has to grow
    // through input_space alone.
    for (std::string_view rest = head; !rest.empty();) {
        const std::span<char> space = s.input_space();
        const std::size_t n = std::min(space.size(), rest.size());
        std::memcpy(space.data(), rest.data(), n);
        rest.remove_prefix(n);
        s.commit(n);
    }
    // The session still wants more, so this size is within its own limit and the later 431 comes
    // from refuse_head. ASSERT, because the steps below make sense only in this state.
    ASSERT_EQ(s.advance(), next::read);
    EXPECT_EQ(s.partial_head(), head.size());
    // Fitted to its bytes, it is the same head.
    s.shrink();
    // An exact sum: the input buffer must have no spare room left after shrink. The output's
    // capacity is added because footprint counts it too.
    EXPECT_EQ(s.footprint(), sizeof(http::session) + head.size() + s.output().capacity());
    EXPECT_EQ(s.partial_head(), head.size());
    s.refuse_head();
    // The head is dropped at once, before advance is called to produce the reply.
    EXPECT_EQ(s.partial_head(), 0u);
    EXPECT_EQ(s.advance(), next::end);
    // Compared without without_date, so the rejection must not carry anything that changes with
    // time.
    EXPECT_EQ(s.output(), rejection("431 Request Header Fields Too Large"));
    // The 70033 bytes must be given back and not merely marked unused; 256 leaves room for the
    // short reply.
    EXPECT_LT(s.footprint(), sizeof(http::session) + 256);
}
