// Fuzzes path canonicalisation and redirect targets: the cleaned path is canonical, cleaning it again
// changes nothing, the canonical check agrees with cleaning, and the escaped target decodes back to
// the cleaned path.
#include "http/protocol/url.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    std::string clean, again, escaped, decoded;
    http::clean_path(path, clean);
    if (!http::is_canonical_path(clean))
        std::abort();
    http::clean_path(clean, again);
    if (again != clean)
        std::abort();
    if (http::is_canonical_path(path) != (path == clean))
        std::abort();
    http::append_escaped_path(escaped, clean);
    http::target_parts parts;
    if (!http::parse_target(escaped, false, parts) || !parts.query.empty() || parts.path != escaped)
        std::abort();
    http::append_percent_decoded(decoded, parts.path);
    if (decoded != clean)
        std::abort();
    return 0;
}
