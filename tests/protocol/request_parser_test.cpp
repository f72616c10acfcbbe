/*
 * Feeds request heads to http::request_parser and compares the verdict and the parsed fields with
 * a table of expected outcomes. Each row is parsed whole, cut in two at each inner offset, and
 * byte by byte, because the verdict must not depend on how the bytes arrive. The parser is called
 * with the head from its first byte each time, longer than before, until the status is no longer
 * need_more; reset comes before each new head. Later tests cover the size limit, reuse of one
 * parser, and the Host value it keeps between heads.
 */
#include "http/protocol/request_parser.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using http::body_framing;
using http::parse_status;

namespace {

// What a parse produced, in one comparable value.
struct outcome {
    // The defaults here are what a status-only outcome holds in its other fields, so feed and
    // only() agree on a rejected head without setting them.
    parse_status st = parse_status::need_more;
    // Owned copies, because the block that the request was parsed from is freed when feed returns.
    std::string method, target, path, query, host;
    int major = 0, minor = 0;
    body_framing framing = body_framing::none;
    // Stays 0 for a chunked body even if a Content-Length was sent, as the "chunked over length"
    // row expects.
    std::uint64_t length = 0;
    bool close = false, expect = false;
    std::string joined; // "name=value|" for every header

    // Compares all members, so a new field is checked at once and has to be filled in feed and in
    // the expected rows.
    bool operator==(const outcome&) const = default;
};

// GoogleTest prints both sides of a failed comparison with this; a field left out here could
// differ without showing in the message.
std::ostream& operator<<(std::ostream& os, const outcome& o) {
    return os << "st=" << static_cast<int>(o.st) << " method=" << o.method << " target=" << o.target
              << " path=" << o.path << " query=" << o.query << " host=" << o.host << " v=" << o.major << "."
              << o.minor << " framing=" << static_cast<int>(o.framing) << " len=" << o.length
              << " close=" << o.close << " expect=" << o.expect << " headers=" << o.joined;
}

// Feeds `input` in pieces ending at each of `cuts`, each time from a fresh heap block of exactly the
// bytes so far, so that AddressSanitizer catches a read past them and moved bytes are re-found.
outcome feed(std::string_view input, std::initializer_list<std::size_t> cuts) {
    http::request_parser p;
    p.reset();
    std::unique_ptr<char[]> block;
    std::size_t have = 0;
    parse_status st = parse_status::need_more;
    // Grows the head to its first upto bytes and parses it from the start. With a cut at 5 in a
    // 30-byte input, the first call sees 5 bytes and the second all 30, of which 25 are new.
    auto step = [&](std::size_t upto) {
        auto next = std::make_unique<char[]>(upto);
        // No block exists before the first step, and memcpy must not be given a null pointer.
        if (have > 0)
            std::memcpy(next.get(), block.get(), have);
        std::memcpy(next.get() + have, input.data() + have, upto - have);
        // The old block is freed here, after its bytes were copied and before the parse, so a
        // pointer the parser kept from the last call would dangle.
        block = std::move(next);
        have = upto;
        st = p.parse(block.get(), have);
    };
    // A cut that adds nothing or reaches the end is skipped, and no more bytes are given once
    // there is a verdict: a parser that has rejected a head is not called again for it.
    for (const std::size_t c : cuts)
        if (c > have && c < input.size() && st == parse_status::need_more)
            step(c);
    // The rest goes in as the last piece, or as the only one when there are no cuts. A head that
    // lacks its end leaves need_more as the result.
    if (st == parse_status::need_more)
        step(input.size());
    outcome o;
    o.st = st;
    // With these statuses the request is not read at all, and the outcome keeps its defaults.
    // Verdicts such as missing_host come after the syntax checks, so their fields are still
    // collected, though comparable drops them for status-only rows.
    if (st != parse_status::need_more && st != parse_status::bad_request &&
        st != parse_status::head_too_large && st != parse_status::unsupported_te) {
        const http::request& r = p.get();
        o.method = r.method;
        o.target = r.target;
        o.path = r.path;
        o.query = r.raw_query;
        o.host = r.host;
        o.major = r.major;
        o.minor = r.minor;
        o.framing = p.framing();
        o.length = p.content_length();
        o.close = p.wants_close();
        o.expect = p.expects_continue();
        for (const auto& h : r.headers)
            o.joined += std::string(h.name) + "=" + std::string(h.value) + "|";
        // The head may end in either form of blank line. "GET / HTTP/1.0\r\n\r\n" has the first at
        // 14, giving 18. If a form is absent, npos + 4 wraps to 3 and npos + 2 to 1, both too
        // short for a complete head, so the absent form cannot match by chance.
        if (st == parse_status::done && p.head_size() != input.find("\r\n\r\n") + 4 &&
            p.head_size() != input.find("\n\n") + 2)
            o.joined += "<bad head size>";
    }
    return o;
}

// The input is a std::string so that a row can hold a NUL byte, which a plain C string would take
// for its end.
struct row {
    const char* name;
    std::string input;
    outcome want;
};

outcome ok(std::string method, std::string target, std::string path, std::string query, std::string host,
           int minor, std::string joined, bool close = false) {
    outcome o;
    o.st = parse_status::done;
    o.method = method;
    o.target = target;
    o.path = path;
    o.query = query;
    o.host = host;
    // Fixed, because another major version is refused; the one accepted exception, the preface, is
    // judged by status alone.
    o.major = 1;
    o.minor = minor;
    o.close = close;
    o.joined = joined;
    return o;
}

// The method stays empty, which is the mark comparable looks for: everything but the status is
// then ignored, even for a head that parses well.
outcome only(parse_status st) {
    outcome o;
    o.st = st;
    return o;
}

// Takes the outcome by value and returns it changed, so it wraps a call to ok and leaves close as
// that call set it.
outcome with(outcome o, body_framing f, std::uint64_t len, bool expect = false) {
    o.framing = f;
    o.length = len;
    o.expect = expect;
    return o;
}

// Several rows carry two faults to pin down which is reported: a 2.1 head without Host is
// bad_version, and gzip without Host is unsupported_te, so both checks come before the one for
// Host. An absolute URL supplies the host field even though a Host header is present, and the
// header stays in the list unchanged. The largest length is 2^63 - 1; one more is refused. Where a
// hex escape is followed by a letter such as b, the literal is split, or the letter would be read
// as part of the escape.
const row rows[] = {
    // Request line.
    {"simple", "GET /world HTTP/1.1\r\nHost: a\r\n\r\n",
     ok("GET", "/world", "/world", "", "a", 1, "Host=a|")},
    {"bare LF", "GET / HTTP/1.1\nHost: a\n\n", ok("GET", "/", "/", "", "a", 1, "Host=a|")},
    {"incomplete", "GET / HTTP/1.1\r\nHost: a\r\n", only(parse_status::need_more)},
    {"empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", only(parse_status::bad_request)},
    {"one space", "GET /\r\n\r\n", only(parse_status::bad_request)},
    {"method not a token", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"empty method", " / HTTP/1.1\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"two-digit major", "GET / HTTP/10.1\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"third space", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"CR inside", "GET / HTTP/1.1\r\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"lower-case method", "get / HTTP/1.1\r\nHost: a\r\n\r\n", ok("get", "/", "/", "", "a", 1, "Host=a|")},
    {"version 1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", ok("GET", "/", "/", "", "a", 2, "Host=a|")},
    // Target.
    {"escapes", "GET /a%20b%2Fc+d?x=%zz HTTP/1.1\r\nHost: a\r\n\r\n",
     ok("GET", "/a%20b%2Fc+d?x=%zz", "/a b/c+d", "x=%zz", "a", 1, "Host=a|")},
    {"hash is a path byte", "GET /a#b HTTP/1.1\r\nHost: a\r\n\r\n",
     ok("GET", "/a#b", "/a#b", "", "a", 1, "Host=a|")},
    {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"short escape", "GET /a%2 HTTP/1.1\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"tab in target", "GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"DEL in query", "GET /a?\x7f HTTP/1.1\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"relative target", "GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"absolute URL", "GET http://example.com:80/x?y HTTP/1.1\r\nHost: a\r\n\r\n",
     ok("GET", "http://example.com:80/x?y", "/x", "y", "example.com:80", 1, "Host=a|")},
    {"absolute, no path", "GET http://example.com HTTP/1.1\r\nHost: a\r\n\r\n",
     ok("GET", "http://example.com", "", "", "example.com", 1, "Host=a|")},
    {"absolute IPv6", "GET http://[::1]:8080/ HTTP/1.1\r\nHost: a\r\n\r\n",
     ok("GET", "http://[::1]:8080/", "/", "", "[::1]:8080", 1, "Host=a|")},
    {"userinfo", "GET http://u@h/ HTTP/1.1\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"bad port", "GET http://h:x/ HTTP/1.1\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"empty host", "GET http:///x HTTP/1.1\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"no slashes", "GET http:x HTTP/1.1\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", ok("OPTIONS", "*", "*", "", "a", 1, "Host=a|")},
    {"CONNECT authority", "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
     ok("CONNECT", "example.com:443", "", "", "example.com:443", 1, "")},
    {"CONNECT authority and path", "CONNECT h:1/x/../y HTTP/1.1\r\n\r\n",
     ok("CONNECT", "h:1/x/../y", "/x/../y", "", "h:1", 1, "")},
    {"CONNECT bad authority", "CONNECT h:1:x HTTP/1.1\r\n\r\n", only(parse_status::bad_request)},
    // Header lines.
    {"first line indented", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", only(parse_status::bad_request)},
    {"continuation joined", "GET / HTTP/1.1\r\nHost: a\r\nX: one  \r\n \t two \r\n\tthree\r\n\r\n",
     ok("GET", "/", "/", "", "a", 1, "Host=a|X=one two three|")},
    {"continuation of empty value", "GET / HTTP/1.1\r\nHost: a\r\nX:\r\n  two\r\n\r\n",
     ok("GET", "/", "/", "", "a", 1, "Host=a|X=two|")},
    {"value trimmed", "GET / HTTP/1.1\r\nHost:\t a \t\r\n\r\n", ok("GET", "/", "/", "", "a", 1, "Host=a|")},
    {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", only(parse_status::bad_request)},
    {"bad name byte", "GET / HTTP/1.1\r\nHost: a\r\nX(y): 1\r\n\r\n", only(parse_status::bad_request)},
    {"empty name ignored", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n",
     ok("GET", "/", "/", "", "a", 1, "Host=a|")},
    {"control byte in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01\r\n\r\n",
     only(parse_status::bad_request)},
    // A line is found and checked in one pass where it can be: what stops that pass early is judged
    // as before, once the line's end is in.
    {"CR without LF in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n",
     only(parse_status::bad_request)},
    {"CR without LF after the version", "GET / HTTP/1.1\rX\nHost: a\r\n\r\n",
     only(parse_status::bad_request)},
    {"CR without LF for the empty line", "GET / HTTP/1.1\r\nHost: a\r\n\rX\r\n\r\n",
     only(parse_status::bad_request)},
    {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a") + '\0' + "b\r\n\r\n",
     only(parse_status::bad_request)},
    {"NUL in the target", std::string("GET /a") + '\0' + "b HTTP/1.1\r\nHost: a\r\n\r\n",
     only(parse_status::bad_request)},
    {"tab after the method", "GET\t/ HTTP/1.1\r\nHost: a\r\n\r\n", only(parse_status::bad_request)},
    {"escape in the query unchecked", "GET /a%41?%z HTTP/1.1\r\nHost: a\r\n\r\n",
     ok("GET", "/a%41?%z", "/aA", "%z", "a", 1, "Host=a|")},
    {"empty query", "GET /a? HTTP/1.1\r\nHost: a\r\n\r\n", ok("GET", "/a?", "/a", "", "a", 1, "Host=a|")},
    // Values are checked eight bytes at a time: controls in the first, a middle and the last word, in
    // the overlapping tail, and after a tab.
    {"tabs inside a long value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\tbcdefgh\tijklmnopq\tr\r\n\r\n",
     ok("GET", "/", "/", "", "a", 1, "Host=a|X=a\tbcdefgh\tijklmnopq\tr|")},
    {"control after a tab", "GET / HTTP/1.1\r\nHost: a\r\nX: a\tbcdefghij\x1fk\r\n\r\n",
     only(parse_status::bad_request)},
    {"DEL in a long value", "GET / HTTP/1.1\r\nHost: a\r\nX: abcdefghijklm\x7f\r\n\r\n",
     only(parse_status::bad_request)},
    {"control in the tail", "GET / HTTP/1.1\r\nHost: a\r\nX: abcdefghi\x02j\r\n\r\n",
     only(parse_status::bad_request)},
    {"control in a short value",
     "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f"
     "b\r\n\r\n",
     only(parse_status::bad_request)},
    {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", only(parse_status::bad_request)},
    // Framing.
    {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n",
     with(ok("POST", "/", "/", "", "a", 1, "Host=a|Content-Length=5|"), body_framing::length, 5)},
    {"same lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
     with(ok("POST", "/", "/", "", "a", 1, "Host=a|Content-Length=5|Content-Length=5|"), body_framing::length,
          5)},
    {"differing lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
     only(parse_status::bad_request)},
    {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n",
     only(parse_status::bad_request)},
    {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n",
     only(parse_status::bad_request)},
    {"largest length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n",
     with(ok("POST", "/", "/", "", "a", 1, "Host=a|Content-Length=9223372036854775807|"),
          body_framing::length, 9223372036854775807ull)},
    {"length over 63 bits", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n",
     only(parse_status::bad_request)},
    {"chunked over length",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: Chunked\r\n\r\n",
     with(ok("POST", "/", "/", "", "a", 1, "Host=a|Content-Length=5|Transfer-Encoding=Chunked|", true),
          body_framing::chunked, 0)},
    {"gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
     only(parse_status::unsupported_te)},
    {"chunked twice in a list", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
     only(parse_status::unsupported_te)},
    {"two coding lines",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     only(parse_status::unsupported_te)},
    {"coding beats bad lengths",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\nTransfer-Encoding: gzip\r\n\r\n",
     only(parse_status::unsupported_te)},
    {"coding ignored on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n",
     with(ok("POST", "/", "/", "", "", 0, "Transfer-Encoding=gzip|Content-Length=2|", true),
          body_framing::length, 2)},
    // Version, Host, names, Expect: after the syntax, in this order.
    {"version 2.1", "GET / HTTP/2.1\r\nHost: a\r\n\r\n", only(parse_status::bad_version)},
    {"version 0.9", "GET / HTTP/0.9\r\n\r\n", only(parse_status::bad_version)},
    {"2.1 without Host", "GET / HTTP/2.1\r\n\r\n", only(parse_status::bad_version)},
    {"gzip without Host", "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
     only(parse_status::unsupported_te)},
    {"preface", "PRI * HTTP/2.0\r\n\r\n", only(parse_status::done)},
    {"preface with headers needs Host", "PRI * HTTP/2.0\r\nX: y\r\n\r\n", only(parse_status::missing_host)},
    {"missing Host", "GET / HTTP/1.1\r\n\r\n", only(parse_status::missing_host)},
    {"absolute URL still needs Host", "GET http://h/ HTTP/1.1\r\n\r\n", only(parse_status::missing_host)},
    {"1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", ok("GET", "/", "/", "", "", 0, "", true)},
    {"empty Host counts", "GET / HTTP/1.1\r\nHost:\r\n\r\n", ok("GET", "/", "/", "", "", 1, "Host=|")},
    {"Host with space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", only(parse_status::malformed_host)},
    {"Host with at sign", "GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", only(parse_status::malformed_host)},
    {"folded Host", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", only(parse_status::malformed_host)},
    {"Host folded onto an empty value", "GET / HTTP/1.1\r\nHost:\r\n a\r\n\r\n",
     ok("GET", "/", "/", "", "a", 1, "Host=a|")},
    {"bad Host folded onto an empty value", "GET / HTTP/1.1\r\nHost:\r\n a@b\r\n\r\n",
     only(parse_status::malformed_host)},
    {"Host with a tab", "GET / HTTP/1.1\r\nHost: a\tb \r\n\r\n", only(parse_status::malformed_host)},
    {"Host with a byte from 0x80", "GET / HTTP/1.1\r\nHost: a\x80\r\n\r\n",
     only(parse_status::malformed_host)},
    {"space before colon is not Host", "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
     only(parse_status::missing_host)},
    {"space before colon on 1.0", "GET / HTTP/1.0\r\nHost : a\r\n\r\n",
     only(parse_status::invalid_header_name)},
    {"name with space", "GET / HTTP/1.1\r\nHost: a\r\nFoo Bar: x\r\n\r\n",
     only(parse_status::invalid_header_name)},
    {"Expect 100-continue", "PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n",
     with(ok("PUT", "/", "/", "", "a", 1, "Host=a|Expect=100-Continue|Content-Length=1|"),
          body_framing::length, 1, true)},
    {"Expect in a list, no body", "GET / HTTP/1.1\r\nHost: a\r\nExpect: foo, 100-continue\r\n\r\n",
     ok("GET", "/", "/", "", "a", 1, "Host=a|Expect=foo, 100-continue|")},
    {"other Expect", "GET / HTTP/1.1\r\nHost: a\r\nExpect: bar\r\n\r\n",
     only(parse_status::expectation_failed)},
    {"other Expect on 1.0", "GET / HTTP/1.0\r\nExpect: bar\r\n\r\n", only(parse_status::expectation_failed)},
    // Connection options.
    {"close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, Close\r\n\r\n",
     ok("GET", "/", "/", "", "a", 1, "Host=a|Connection=Upgrade, Close|", true)},
    {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     ok("GET", "/", "/", "", "", 0, "Connection=keep-alive|", false)},
};

// Rows that name only a status are judged by it alone.
outcome comparable(const outcome& want, outcome got) { return want.method.empty() ? only(got.st) : got; }

} // namespace

// A row of n bytes is parsed n - 1 times for the cuts alone, so inputs are best kept short. A
// failing cut ends the whole test, leaving later rows unrun, while the other checks let it go on.
TEST(RequestParser, Table) {
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const outcome& want = r.want;
        // Without cuts the whole input arrives in one call, the plainest case, before any
        // splitting is tried.
        EXPECT_EQ(comparable(want, feed(r.input, {})), want);
        // The same head in two pieces, cut at every offset, gives the same outcome.
        for (std::size_t cut = 1; cut < r.input.size(); ++cut)
            ASSERT_EQ(comparable(want, feed(r.input, {cut})), want) << "cut at " << cut;
        // And one byte at a time.
        http::request_parser p;
        p.reset();
        // Appending may move the string's buffer, so the parser has to find its earlier bytes
        // again here too.
        std::string grown;
        parse_status st = parse_status::need_more;
        // Stops at the first verdict, which for a faulty head may come well before its last byte.
        for (std::size_t i = 0; i < r.input.size() && st == parse_status::need_more; ++i) {
            grown.push_back(r.input[i]);
            st = p.parse(grown.data(), grown.size());
        }
        // Only the status is compared, as the cuts above already check the fields. A head that is
        // never completed runs out of bytes and is still need_more.
        EXPECT_EQ(st, want.st);
    }
}

TEST(RequestParser, HeadLimit) {
    const std::string line = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    // The filler leaves room for the 4 bytes of the final CRLF pair: line.size() + (max_head_bytes
    // - line.size() - 4) + 4 is exactly the limit.
    std::string big = line + std::string(http::max_head_bytes - line.size() - 4, 'a') + "\r\n\r\n";
    EXPECT_EQ(feed(big, {}).st, parse_status::done) << "a head of exactly the limit is read";
    // One more byte in the value makes the head max_head_bytes + 1 long while its syntax stays
    // good, so size alone can be the reason to refuse it.
    big.insert(line.size(), "a");
    EXPECT_EQ(feed(big, {}).st, parse_status::head_too_large);
    // The first piece ends below the limit and has no blank line, so the parser asks for more and
    // has to refuse on the second call.
    EXPECT_EQ(feed(big, {http::max_head_bytes - 1}).st, parse_status::head_too_large);
    // Bytes past the limit are never looked at.
    EXPECT_EQ(feed(std::string(http::max_head_bytes, 'G') + "\n", {}).st, parse_status::head_too_large);
}

// The second head differs from the first in method, version, path and framing, so anything left
// over from the first would show.
TEST(RequestParser, ResetServesTheNextRequest) {
    http::request_parser p;
    std::string a = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
    p.reset();
    ASSERT_EQ(p.parse(a.data(), a.size()), parse_status::done);
    // The head is done though none of the 3 body bytes are there: the parser reports the length
    // and does not wait for the body.
    std::string b = "POST /b%41 HTTP/1.0\r\nContent-Length: 3\r\n\r\n";
    p.reset();
    ASSERT_EQ(p.parse(b.data(), b.size()), parse_status::done);
    // b must still exist here, as the parsed request may refer to its bytes. The path is decoded,
    // %41 to A.
    EXPECT_EQ(p.get().path, "/bA");
    EXPECT_EQ(p.framing(), body_framing::length);
    // Counted from the start of the second head, with nothing of the first added.
    EXPECT_EQ(p.head_size(), b.size());
}

// A parser keeps the last Host value it found good, to know it again without a look at each byte: the
// heads of one connection in turn, each judged as if alone.
TEST(RequestParser, HostKnownAgain) {
    const std::string long_host(40, 'h');
    // The order matters, since each head meets what the earlier ones left behind. "example.co@"
    // has the length of the kept "example.com" and differs in its last byte, "exAmple.com" in one
    // letter's case. The last row is 39 h's and an @, as long as long_host, so comparing just the
    // length or the first bytes would wrongly let it pass.
    const struct {
        std::string host;
        parse_status want;
    } heads[] = {
        {std::string(254, 'h') + "@", parse_status::malformed_host}, // 255 bytes, before any is kept
        {"example.com", parse_status::done},
        {"example.com", parse_status::done},
        {"example.co@", parse_status::malformed_host},
        {"example.com", parse_status::done},
        {"exAmple.com", parse_status::done},
        {"", parse_status::done},
        {"a b", parse_status::malformed_host},
        {long_host, parse_status::done},
        {long_host, parse_status::done},
        {long_host.substr(1) + "@", parse_status::malformed_host},
    };
    // One parser for all heads; a new one for each would have no earlier value to recognise.
    http::request_parser p;
    for (const auto& h : heads) {
        // Each head is a new string that is gone after its turn, so a Host value kept for later
        // cannot be a view into it.
        std::string head = "GET / HTTP/1.1\r\nHost: " + h.host + "\r\n\r\n";
        // Clears the request but comes between heads of the same connection, so a Host known from
        // before may still be used after it.
        p.reset();
        EXPECT_EQ(p.parse(head.data(), head.size()), h.want) << h.host;
    }
}
