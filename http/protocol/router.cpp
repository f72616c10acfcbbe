/*
 * Keeps a table of patterns ordered by length and answers a request by the first entry that fits
 * its path. Serving first turns away "*", then redirects a path that is not canonical, then looks
 * for an entry, so responders of non-CONNECT requests see canonical paths only. Registration
 * changes the table without a lock, and serving reads it the same way, so patterns must be in
 * place before requests arrive.
 */
#include "http/protocol/router.hpp"

#include "http/protocol/reply.hpp"
#include "http/protocol/url.hpp"

#include <algorithm>

namespace http {
namespace {

// The redirect target for a canonical path: escaped path, then "?" and the query when there is one.
void build_target(std::string& out, std::string_view path, std::string_view query) {
    out.clear();
    append_escaped_path(out, path);
    // An empty query leaves no "?" behind; otherwise the raw query is appended without further
    // escaping.
    if (!query.empty()) {
        out.push_back('?');
        out.append(query);
    }
}

} // namespace

void router::handle(std::string_view pattern, handler_func h) {
    for (entry& e : entries_)
        if (e.pattern == pattern) {
            // The pattern keeps its length, so the order still holds and no sort is needed.
            e.h = std::move(h);
            return;
        }
    entries_.push_back({std::string(pattern), std::move(h)});
    // Longest first is what lets match() stop at its first hit: "/a/b/" must come before "/a/" to
    // win "/a/b/c".
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const entry& a, const entry& b) { return a.pattern.size() > b.pattern.size(); });
}

[[gnu::always_inline]] inline const router::entry* router::match(std::string_view path) const {
    for (const entry& e : entries_) {
        // back() needs a non-empty pattern. "/img/" takes "/img/x" but not "/img".
        if (e.pattern.back() == '/' ? path.starts_with(e.pattern) : path == e.pattern)
            return &e;
    }
    return nullptr;
}

void router::serve(response& w, const request& r) const {
    // "*" names the server itself, not a resource (RFC 9110, section 7.1); only OPTIONS may use it,
    // and that is answered before routing.
    if (r.target == "*") {
        if (r.at_least_11())
            w.close_connection();
        w.set_status(400);
        return;
    }
    thread_local std::string scratch;
    if (r.method != "CONNECT" && !is_canonical_path(r.path)) {
        thread_local std::string canonical;
        clean_path(r.path, canonical);
        build_target(scratch, canonical, r.raw_query);
        redirect(w, r, scratch, 301);
        return;
    }
    const entry* e = match(r.path);
    // A subtree registered with a trailing "/" also answers for its bare name, by a redirect.
    if ((e == nullptr || e->pattern != r.path) && !r.path.empty() && r.path.back() != '/') {
        // With "/" and "/img/" registered, "/img" matches "/" above, yet is redirected here to
        // "/img/"; an exact "/img" entry would have skipped this search.
        for (const entry& s : entries_)
            if (s.pattern.size() == r.path.size() + 1 && s.pattern.starts_with(r.path) &&
                s.pattern.back() == '/') {
                std::string slashed(r.path);
                slashed.push_back('/');
                build_target(scratch, slashed, r.raw_query);
                redirect(w, r, scratch, 301);
                return;
            }
    }
    if (e == nullptr) {
        not_found(w);
        return;
    }
    // `e` points into the table, so a responder must not register patterns while it runs.
    e->h(w, r);
}

router& default_router() {
    // Built on first use, so static initialisers elsewhere can register safely.
    static router r;
    return r;
}

void handle(std::string_view pattern, handler_func h) { default_router().handle(pattern, std::move(h)); }

void redirect(response& w, const request& r, std::string_view target, int code) {
    std::string location;
    append_hex_escaped_non_ascii(location, target);
    w.set_header("Location", location);
    if (r.method == "GET" || r.method == "HEAD")
        w.set_header("Content-Type", "text/html; charset=utf-8");
    w.set_status(code);
    if (r.method == "GET") {
        std::string body = "<a href=\"";
        // The target lands inside a quoted attribute, hence HTML escaping here, unlike in
        // Location.
        append_html_escaped(body, target);
        body.append("\">");
        body.append(reason_phrase(code));
        body.append("</a>.\n\n");
        w.write(body);
    }
}

void not_found(response& w) {
    w.set_header("Content-Type", "text/plain; charset=utf-8");
    w.set_header("X-Content-Type-Options", "nosniff");
    w.set_status(404);
    w.write("404 page not found\n");
}

} // namespace http
