/*
 * Turns the raw target of a request line into checked pieces and rewrites text for paths and HTML.
 * parse_target cuts off the query, picks a form from what remains, and checks the authority and
 * the escapes of the path; its results are views, so the target's storage must outlive them.
 * Decoding comes after that check because append_percent_decoded does no checking of its own. A
 * path that is_canonical_path accepts comes out of clean_path unchanged, so the first can spare
 * the copy made by the second. No state is kept between calls.
 */
#include "http/protocol/url.hpp"

#include "http/protocol/chars.hpp"

#include <charconv>
#include <cstdint>

namespace http {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every "%" must start a two-digit hexadecimal escape.
bool valid_escapes(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '%') {
            // The bound refuses an escape cut short by the end: in "a%4", i is 1 and i + 2 equals
            // the size, 3.
            if (i + 2 >= s.size() || !is_hex_digit(s[i + 1]) || !is_hex_digit(s[i + 2]))
                return false;
            i += 2;
        }
    return true;
}

// port = *DIGIT (RFC 3986, section 3.2.3), at most 65535.
bool valid_port(std::string_view port) {
    // An empty port is valid, so "host:" passes as well as "host".
    if (port.empty())
        return true;
    if (port.size() > 5)
        return false;
    // The 16-bit type sets the upper limit: 65535 parses, while 65536 makes from_chars report out
    // of range. The end check refuses trailing characters, as in "80a".
    std::uint16_t value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    return ec == std::errc{} && end == port.data() + port.size();
}

// authority = host [ ":" port ]. The host is an IP literal in brackets or a non-empty reg-name;
// userinfo is refused (RFC 9110, section 4.2.4).
bool valid_authority(std::string_view a) {
    std::string_view host = a;
    std::string_view port;
    if (!a.empty() && a.front() == '[') {
        const std::size_t close = a.find(']');
        // close == 1 is the empty literal "[]". Inside the brackets only the characters are
        // checked, not the grouping of an address.
        if (close == std::string_view::npos || close == 1)
            return false;
        for (const char c : a.substr(1, close - 1))
            if (!is_hex_digit(c) && c != ':' && c != '.')
                return false;
        const std::string_view rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return false;
            port = rest.substr(1);
        }
        return valid_port(port);
    }
    // Only the last colon separates the port, so whatever precedes it must pass as host
    // characters.
    if (const std::size_t colon = a.rfind(':'); colon != std::string_view::npos) {
        host = a.substr(0, colon);
        port = a.substr(colon + 1);
    }
    if (host.empty() || !valid_port(port))
        return false;
    for (const char c : host)
        if (!reg_name_chars[static_cast<unsigned char>(c)])
            return false;
    return valid_escapes(host);
}

// Splits "authority[/path]" at the first "/".
bool split_authority(std::string_view rest, target_parts& out) {
    // Without a slash, substr(0, npos) takes everything as authority and the path stays empty;
    // otherwise the path keeps its leading slash.
    const std::size_t slash = rest.find('/');
    out.authority = rest.substr(0, slash);
    out.path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    return valid_authority(out.authority);
}

// Appends `s` with every byte that `keep` refuses written as "%" and two digits of `hex`.
template <class Keep>
void append_escaped(std::string& out, std::string_view s, Keep keep, const char (&hex)[17]) {
    for (const char c : s) {
        // The unsigned value keeps bytes from 0x80 up non-negative, for the shifts and for table
        // lookups in `keep`. Byte 0xE9 gives digits 14 and 9, so "%E9" with upper-case digits.
        const auto u = static_cast<unsigned char>(c);
        if (keep(u)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 15]);
        }
    }
}

} // namespace

bool parse_target(std::string_view target, bool connect, target_parts& out) {
    // Clears results of an earlier call. A later failure can leave some pieces filled in, so `out`
    // counts only when the result is true.
    out = {};
    if (target.empty())
        return false;
    for (const char c : target)
        if (is_ctl(c))
            return false;
    if (target == "*") {
        out.path = target;
        return true;
    }
    std::string_view rest = target;
    // The query goes first, so that a "/" or ":" inside it cannot be taken for part of the
    // authority or path.
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        out.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (rest.starts_with('/')) {
        out.path = rest;
    } else if (connect) {
        if (!split_authority(rest, out))
            return false;
    } else {
        // absolute-form: scheme "://" authority path-abempty (RFC 3986, section 3).
        std::size_t i = 0;
        if (rest.empty() || !is_alpha(rest[0]))
            return false;
        while (i < rest.size() &&
               (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
            ++i;
        if (rest.substr(i, 3) != "://")
            return false;
        if (!split_authority(rest.substr(i + 3), out))
            return false;
    }
    return valid_escapes(out.path);
}

void append_percent_decoded(std::string& out, std::string_view in) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A "%" with fewer than two characters after it is copied as it stands, which keeps both
        // reads in bounds.
        if (in[i] == '%' && i + 2 < in.size()) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) << 4 | hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
}

bool is_canonical_path(std::string_view path) {
    if (path.empty() || path[0] != '/')
        return false;
    // Every segment begins after a "/": it is empty when another "/" follows, "." or ".." when those
    // run to the next "/" or the end. An empty segment at the end is the one trailing "/" allowed.
    const std::size_t n = path.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (path[i] != '/')
            continue;
        const char c = path[i + 1];
        if (c == '/')
            return false;
        if (c == '.') {
            // `after` is the index just past one or two dots. For "/a/.." it equals n, so the path
            // is refused; for "/..a" it lands on "a", an ordinary segment name.
            const std::size_t after = i + 2 < n && path[i + 2] == '.' ? i + 3 : i + 2;
            if (after >= n || path[after] == '/')
                return false;
        }
    }
    return true;
}

// `path` must not view into `out`, which is cleared before `path` is read.
void clean_path(std::string_view path, std::string& out) {
    out.clear();
    out.push_back('/');
    // `out` always begins with "/" and never ends in "/" past the root; ".." pops the last segment.
    std::size_t r = 0;
    const std::size_t n = path.size();
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            // Reading path[r + 1] in the next test is in bounds, since this branch has already
            // taken a dot that is the last byte.
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            const std::size_t slash = out.rfind('/');
            // Cuts at the last slash but keeps the root: "/a/b" becomes "/a", and both "/a" and
            // "/" become "/".
            out.resize(slash == 0 ? 1 : slash);
        } else {
            if (out.size() != 1)
                out.push_back('/');
            const std::size_t end = std::min(path.find('/', r), n);
            out.append(path.substr(r, end - r));
            r = end;
        }
    }
    // Restores the trailing slash the loop dropped: "/a/b/../" gives "/a/", whereas "/a/b/.."
    // gives "/a".
    if (!path.empty() && path.back() == '/' && out.size() != 1)
        out.push_back('/');
}

void append_escaped_path(std::string& out, std::string_view path) {
    append_escaped(
        out, path, [](unsigned char c) { return path_safe_chars[c]; }, "0123456789ABCDEF");
}

void append_hex_escaped_non_ascii(std::string& out, std::string_view s) {
    append_escaped(
        out, s, [](unsigned char c) { return c < 0x80; }, "0123456789abcdef");
}

// Works in one pass over the input, so the "&" of a reference just written is not escaped again.
// Text that already holds "&lt;" comes out as "&amp;lt;".
void append_html_escaped(std::string& out, std::string_view s) {
    for (const char c : s) {
        switch (c) {
        case '&':
            out.append("&amp;");
            break;
        case '<':
            out.append("&lt;");
            break;
        case '>':
            out.append("&gt;");
            break;
        case '"':
            out.append("&#34;");
            break;
        case '\'':
            out.append("&#39;");
            break;
        default:
            out.push_back(c);
        }
    }
}

} // namespace http
