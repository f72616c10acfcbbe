/*
 * Sends single request lines through a router and compares the whole reply with an expected one.
 * route completes the line to a request head, parses it, serves it into a fresh response and
 * copies what matters into an answer, so that one comparison covers status, headers, body and the
 * close flag. The expected answers come from moved for redirects and from greeting for served
 * pages. No session takes part, so nothing here depends on how a reply is framed on the wire.
 */
#include "http/protocol/request_parser.hpp"
#include "http/protocol/router.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

namespace {

// The defaulted comparison takes in each member, so a case that leaves out closes also asserts
// that the reply keeps the connection.
struct answer {
    int status;
    std::string location, content_type, body;
    bool closes = false; // the reply ends the connection whatever the request asked
    bool operator==(const answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const answer& a) {
    return os << a.status << " location=" << a.location << " type=" << a.content_type << " body=" << a.body
              << (a.closes ? " closes" : "");
}

// The value of the reply's own header `name`, or "" when unset.
std::string header(const http::response& w, std::string_view name) {
    // Names are compared byte for byte, and a header set to an empty value looks the same as an
    // unset one.
    for (const auto& [n, v] : w.headers())
        if (n == name)
            return v;
    return "";
}

// Routes the request line `line` through a router holding "/" only.
answer route(const http::router& router, std::string line) {
    std::string head = line + "\r\nHost: a\r\n\r\n";
    http::request_parser p;
    p.reset();
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(p.parse(head.data(), head.size()), http::parse_status::done) << line;
    http::response w;
    router.serve(w, p.get());
    w.finish();
    return {w.status(), header(w, "Location"), header(w, "Content-Type"), std::string(w.body()),
            w.closes_connection()};
}

const std::string html = "text/html; charset=utf-8";

// The target comes twice because its two places are encoded differently: for the query q=\xc3\xa9
// the Location holds %c3%a9 while the link keeps the raw bytes. GET gets type and body, HEAD the
// type alone, and POST or a lower-case get neither.
answer moved(std::string location, std::string href, std::string type = html, bool body = true) {
    return {301, location, type, body ? "<a href=\"" + href + "\">Moved Permanently</a>.\n\n" : ""};
}

answer greeting(std::string name) { return {200, "", "", "Hi there, I love " + name + "!"}; }

} // namespace

TEST(Router, RootRoute) {
    const http::router& router = test::greeting_routes();
    // Paths are decoded before they are cleaned: /a/%2e%2e/b becomes /a/../b and redirects to /b.
    // CONNECT paths are served uncleaned.
    struct {
        std::string line;
        answer want;
    } cases[] = {
        {"GET /a/../b HTTP/1.1", moved("/b", "/b")},
        {"GET /a//b?x=1 HTTP/1.1", moved("/a/b?x=1", "/a/b?x=1")},
        {"GET /a/./b/ HTTP/1.1", moved("/a/b/", "/a/b/")},
        {"GET /.. HTTP/1.1", moved("/", "/")},
        {"GET /a/%2e%2e/b HTTP/1.1", moved("/b", "/b")},
        {"GET /a%2Fb HTTP/1.1", greeting("a/b")},
        {"GET /x/../y? HTTP/1.1", moved("/y", "/y")},
        {"GET /a%20b/./c HTTP/1.1", moved("/a%20b/c", "/a%20b/c")},
        {"GET /%c3%a9/../%C3%A9/ HTTP/1.1", moved("/%C3%A9/", "/%C3%A9/")},
        {"GET /x/../y?q=\xc3\xa9 HTTP/1.1", moved("/y?q=%c3%a9", "/y?q=\xc3\xa9")},
        {"GET /x/../y?a=1&b='\"<> HTTP/1.1", moved("/y?a=1&b='\"<>", "/y?a=1&amp;b=&#39;&#34;&lt;&gt;")},
        {"get /a/../b HTTP/1.1", moved("/b", "", "", false)},
        {"HEAD /a/../b HTTP/1.1", moved("/b", "", html, false)},
        {"POST /a/../b HTTP/1.1", moved("/b", "", "", false)},
        {"GET / HTTP/1.1", greeting("")},
        {"GET /a?x=1 HTTP/1.1", greeting("a")},
        {"GET /<b>hi</b> HTTP/1.1", greeting("<b>hi</b>")},
        {"GET /a/ HTTP/1.1", greeting("a/")},
        {"GET http://h HTTP/1.1", moved("/", "/")},
        {"GET http://h/x HTTP/1.1", greeting("x")},
        {"GET * HTTP/1.1", {400, "", "", "", true}},
        {"GET * HTTP/1.0", {400, "", "", ""}},
        {"CONNECT h:443 HTTP/1.1", {404, "", "text/plain; charset=utf-8", "404 page not found\n"}},
        {"CONNECT h:443/x HTTP/1.1", greeting("x")},
        {"CONNECT /x/../y HTTP/1.1", greeting("x/../y")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(route(router, c.line), c.want) << c.line;
}

TEST(Router, Patterns) {
    http::router router;
    // The handler holds its own copy of name, since the parameter is gone once named returns.
    const auto named = [](std::string name) {
        return [name](http::response& w, const http::request&) { w.write(name); };
    };
    // The tree is registered before the exact path inside it, so a first-match lookup would fail
    // the /api/exact case.
    router.handle("/api/", named("api tree"));
    router.handle("/api/exact", named("exact"));
    router.handle("/docs/", named("docs tree"));
    struct {
        std::string line;
        answer want;
    } cases[] = {
        {"GET /api/x HTTP/1.1", {200, "", "", "api tree"}},
        {"GET /api/exact HTTP/1.1", {200, "", "", "exact"}},
        {"GET /api/exact/more HTTP/1.1", {200, "", "", "api tree"}},
        {"GET /docs?x=1 HTTP/1.1", moved("/docs/?x=1", "/docs/?x=1")},
        {"GET /other HTTP/1.1", {404, "", "text/plain; charset=utf-8", "404 page not found\n"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(route(router, c.line), c.want) << c.line;
}
