/*
 * Drives http::body_reader through chunked, length-framed and absent bodies and checks its state,
 * the data bytes counted and the input consumed. A reader must be started with a framing before it
 * is read, and is then called with the unread rest of the input until it leaves status::more. The
 * chunked tests share read_chunked, which does this loop; the length test calls the reader
 * directly to see each step.
 */
#include "http/protocol/body.hpp"

#include <gtest/gtest.h>

using status = http::body_reader::status;

namespace {

struct result {
    status st;
    std::uint64_t data;
    // Counts framing bytes too, unlike data: "0\r\n\r\n" gives 5 here and 0 there.
    std::size_t consumed;
};

// Feeds `input` to a chunked reader in pieces of `piece` bytes with a data budget of `budget`.
result read_chunked(std::string_view input, std::size_t piece, std::uint64_t budget = UINT64_MAX) {
    http::body_reader r;
    r.start(http::body_framing::chunked, 0);
    std::size_t at = 0;
    // A piece starts at the first unconsumed byte, so input the reader did not take is offered
    // again.
    while (r.state() == status::more && at < input.size()) {
        const std::size_t end = std::min(input.size(), at + piece);
        // The reader is given what is left of the budget, not the whole, since its limit holds for
        // one call.
        const std::size_t n = r.read(input.substr(at, end - at), budget - r.data_read());
        at += n;
        if (n == 0) // stopped: data beyond the budget
            break;
    }
    return {r.state(), r.data_read(), at};
}

} // namespace

TEST(Body, Chunked) {
    struct {
        const char* name;
        std::string_view input;
        status st;
        std::uint64_t data;
    } cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", status::done, 11},
        {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", status::done, 10},
        {"extensions ignored", "5;a=b ; c=\"d\"\r\nhello\r\n0;x\r\n\r\n", status::done, 5},
        {"space before extension", "5 ;a\r\nhello\r\n0\r\n\r\n", status::done, 5},
        {"trailers dropped", "1\r\nx\r\n0\r\nA: b\r\nC: d\r\n\r\n", status::done, 1},
        {"leading zeros", "0005\r\nhello\r\n0\r\n\r\n", status::done, 5},
        {"no size", "\r\nhello\r\n0\r\n\r\n", status::error, 0},
        {"bad digit", "5g\r\nhello\r\n0\r\n\r\n", status::error, 0},
        {"bare LF after size", "5\nhello\r\n0\r\n\r\n", status::error, 0},
        {"bare LF after data", "5\r\nhello\n0\r\n\r\n", status::error, 5},
        {"data longer than size", "3\r\nhello\r\n0\r\n\r\n", status::error, 3},
        {"17 hex digits", "10000000000000000\r\n", status::error, 0},
        {"16 hex digits", "ffffffffffffffff\r\nab", status::more, 2},
        {"control byte in extension", "5;\x01\r\nhello\r\n0\r\n\r\n", status::error, 0},
        {"bare LF ends trailers", "0\r\n\n", status::error, 0},
        {"stops at the end", "0\r\n\r\nGET / HTTP/1.1\r\n", status::done, 0},
        {"early end", "5\r\nhel", status::more, 3},
    };
    for (const auto& c : cases) {
        // The same body whole, bytewise and by threes puts the piece borders inside size lines,
        // data and line ends; the result must not depend on them.
        for (std::size_t piece : {c.input.size(), std::size_t{1}, std::size_t{3}}) {
            const result r = read_chunked(c.input, piece);
            EXPECT_EQ(r.st, c.st) << c.name << " in pieces of " << piece;
            EXPECT_EQ(r.data, c.data) << c.name << " in pieces of " << piece;
        }
    }
    EXPECT_EQ(read_chunked("0\r\n\r\nGET", 100).consumed, 5u) << "nothing past the body is consumed";
}

TEST(Body, ChunkedBudget) {
    const std::string_view body = "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n";
    // Takes the 5 bytes of hello and 2 of world, then a read with a budget of 0 consumes nothing
    // and ends the loop with the body unfinished.
    const result r = read_chunked(body, body.size(), 7);
    EXPECT_EQ(r.st, status::more);
    EXPECT_EQ(r.data, 7u);
    EXPECT_EQ(read_chunked(body, body.size(), 10).st, status::done) << "the end is found without more data";
}

TEST(Body, ChunkLineAndTrailerLimits) {
    std::string line = "5;" + std::string(http::max_chunk_line_bytes, 'x') + "\r\nhello\r\n0\r\n\r\n";
    EXPECT_EQ(read_chunked(line, line.size()).st, status::error);
    std::string trailers = "0\r\nA: " + std::string(http::max_trailer_bytes, 'x') + "\r\n\r\n";
    EXPECT_EQ(read_chunked(trailers, trailers.size()).st, status::error);
}

TEST(Body, ContentLength) {
    http::body_reader r;
    r.start(http::body_framing::length, 10);
    EXPECT_EQ(r.read("abcd", 100), 4u);
    EXPECT_EQ(r.declared_remaining(), 6u);
    EXPECT_EQ(r.read("efghijklmn", 3), 3u);
    // 7 bytes are offered and 100 allowed, but 4 + 3 of the declared 10 are gone, so 3 are taken.
    EXPECT_EQ(r.read("hijklmn", 100), 3u);
    EXPECT_EQ(r.state(), status::done);
    // The finished reader is started again; with no body it is done before any read.
    r.start(http::body_framing::none, 0);
    EXPECT_EQ(r.state(), status::done);
}
