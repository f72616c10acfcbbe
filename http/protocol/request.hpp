#pragma once
// What a responder is given for one request.

#include <span>
#include <string_view>

namespace http {

/// One header line: its name as received and its value, trimmed, continuation lines joined.
struct header_field {
    std::string_view name;
    std::string_view value;
};

/// A request view. Every view stays valid while the responder runs, and no longer.
struct request {
    std::string_view method;    ///< as received; compared exactly ("get" is not "GET")
    std::string_view target;    ///< the request target as received
    std::string_view path;      ///< the path with every percent-escape resolved to its byte
    std::string_view raw_query; ///< the query as received, without the "?"
    std::string_view host;      ///< the host of an absolute-form target, else the Host line
    int major = 1;              ///< protocol version
    int minor = 1;
    std::span<const header_field> headers;

    /// Whether the request was made with HTTP/1.1 or later.
    bool at_least_11() const { return major > 1 || (major == 1 && minor >= 1); }
};

} // namespace http
