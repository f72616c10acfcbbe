#pragma once
// The request router: a table of URL patterns and their responders, with path canonicalisation.

#include "http/protocol/request.hpp"
#include "http/protocol/response.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

/// A responder: writes the reply to one request.
using handler_func = std::function<void(response&, const request&)>;

/// Routes requests by path. A pattern ending in "/" names a subtree and matches every path that
/// begins with it; any other pattern matches its path exactly; the longest matching pattern wins.
class router {
public:
    /// Registers `h` for `pattern`, which must begin with "/". A later registration of the same
    /// pattern replaces the earlier one. Not safe while requests are served.
    void handle(std::string_view pattern, handler_func h);

    /// Answers one request, always: 400 for a "*" target, the responder of the longest matching
    /// pattern, a 301 to the canonical form of a path that is not canonical (CONNECT excepted), or
    /// 404 when no pattern matches.
    void serve(response& w, const request& r) const;

private:
    struct entry {
        std::string pattern;
        handler_func h;
    };
    const entry* match(std::string_view path) const;

    std::vector<entry> entries_; // longest pattern first
};

/// The process-wide router that serves every request.
router& default_router();

/// Registers `h` for `pattern` on the default router.
void handle(std::string_view pattern, handler_func h);

/// Writes a redirect to `target` with status `code`: Location (bytes from 0x80 up hex-escaped), for
/// GET and HEAD a Content-Type, and for GET a short HTML body linking to the target.
void redirect(response& w, const request& r, std::string_view target, int code);

/// Writes the 404 reply: "404 page not found" and a line feed, as plain text.
void not_found(response& w);

} // namespace http
