#include "http/protocol/request_parser.hpp"

#include "http/protocol/chars.hpp"
#include "http/protocol/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace http {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// field-value bytes (RFC 9110, section 5.5): no control byte but tab.
bool valid_value(std::string_view v) {
    for (std::size_t i = first_control(v); i < v.size(); i += 1 + first_control(v.substr(i + 1)))
        if (v[i] != '\t')
            return false;
    return true;
}

// Content-Length = 1*DIGIT, within 63 bits.
bool parse_length(std::string_view v, std::uint64_t& out) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || n > INT64_MAX)
        return false;
    out = n;
    return true;
}

// Whether `element` is one of the elements of the comma-separated list `v` (RFC 9110, section 5.6.1),
// without regard to letter case.
bool has_element(std::string_view v, std::string_view element) {
    while (!v.empty()) {
        const std::size_t comma = v.find(',');
        if (iequals(trim(v.substr(0, comma)), element))
            return true;
        if (comma == std::string_view::npos)
            break;
        v.remove_prefix(comma + 1);
    }
    return false;
}

// Bytes that end a plain stretch of an origin-form target: controls, the space after it, and "?" and
// "%", which are looked at one by one.
constexpr std::array<bool, 256> target_stops = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = c < 0x20 || c == 0x7F || c == ' ' || c == '?' || c == '%';
    return t;
}();

// Bytes that end a token: all but tchar.
constexpr std::array<bool, 256> token_stops = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = !token_chars[c];
    return t;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::uint32_t offset(const char* data, const char* p) { return static_cast<std::uint32_t>(p - data); }

// Whether the field name `name`, of as many bytes as `lower`, is `lower` without regard to letter
// case. `lower` holds lower-case letters and "-". A field name holds token characters only, and of
// those ORing 0x20 makes a lower-case letter only of that letter in either case, and "-" only of "-":
// so the bytes are compared four or eight at a time, each ORed with 0x20, the last word overlapping
// the one before.
template <std::size_t N>
bool is_name(const char* name, const char (&lower)[N]) {
    constexpr std::size_t n = N - 1;
    static_assert(n >= 4);
    if constexpr (n < 8) {
        std::uint32_t a, b, c, d;
        std::memcpy(&a, name, 4);
        std::memcpy(&b, lower, 4);
        std::memcpy(&c, name + n - 4, 4);
        std::memcpy(&d, lower + n - 4, 4);
        return ((a | 0x20202020u) == b) & ((c | 0x20202020u) == d);
    } else {
        constexpr std::uint64_t fold = 0x2020202020202020;
        bool same = true;
        for (std::size_t i = 0; i < n; i += 8) {
            const std::size_t at = i + 8 <= n ? i : n - 8;
            std::uint64_t a, b;
            std::memcpy(&a, name + at, 8);
            std::memcpy(&b, lower + at, 8);
            same &= (a | fold) == b;
        }
        return same;
    }
}

// Whether the n bytes at a and b are the same, n at most 32: eight bytes at a time, the last word
// overlapping the one before.
bool same_bytes(const char* a, const char* b, std::size_t n) {
    const auto word = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    if (n < 8)
        return std::memcmp(a, b, n) == 0;
    bool same = word(a + n - 8) == word(b + n - 8);
    for (std::size_t i = 0; i + 8 < n; i += 8)
        same &= word(a + i) == word(b + i);
    return same;
}

} // namespace

request_parser::field_kind request_parser::kind_of(std::string_view name) {
    const char* const p = name.data();
    switch (name.size()) {
    case 4:
        return is_name(p, "host") ? field_kind::host : field_kind::other;
    case 6:
        return is_name(p, "expect") ? field_kind::expect : field_kind::other;
    case 10:
        return is_name(p, "connection") ? field_kind::connection : field_kind::other;
    case 14:
        return is_name(p, "content-length") ? field_kind::content_length : field_kind::other;
    case 17:
        return is_name(p, "transfer-encoding") ? field_kind::transfer_encoding : field_kind::other;
    default:
        return field_kind::other;
    }
}

void request_parser::reset() {
    pos_ = 0;
    scan_ = 0;
    in_headers_ = false;
    have_field_ = false;
    field_ignored_ = false;
    plain_ = true;
    fields_.clear();
    framing_ = body_framing::none;
    content_length_ = 0;
    wants_close_ = wants_keep_alive_10_ = expects_continue_ = false;
}

// A connection's requests nearly always name the same host: the last value that held only host
// characters is kept, and a value of the same bytes is known good without a look at each.
[[gnu::always_inline]] inline bool request_parser::known_host(std::string_view value) {
    if (value.size() <= sizeof last_host_ && value.size() == last_host_size_ &&
        same_bytes(value.data(), last_host_, value.size()))
        return true;
    for (const char c : value)
        if (!host_chars[static_cast<unsigned char>(c)])
            return false;
    if (value.size() <= sizeof last_host_) {
        std::memcpy(last_host_, value.data(), value.size());
        last_host_size_ = static_cast<std::uint8_t>(value.size());
    }
    return true;
}

// The request line of the usual shape, found and checked in one pass: a token method, a space, an
// origin-form target (RFC 9112, section 3.2.1) free of control bytes whose path has a "%" only at the
// start of an escape, a space, "HTTP/" DIGIT "." DIGIT, and the line end. Any other line, or one whose
// end has not arrived, is declined and read by request_line, whose outcome on these lines is the same.
[[gnu::always_inline]] inline request_parser::scan request_parser::quick_request_line(const char* data,
                                                                                      std::size_t limit) {
    const char* p = data + pos_;
    const char* const end = data + limit;
    const char* const method = p;
    if (end - p >= 4 && std::memcmp(p, "GET ", 4) == 0) {
        p += 3; // nearly every request's method
    } else {
        p = find_stop(p, end, token_stops);
        if (p == method || p == end || *p != ' ')
            return scan::declined;
    }
    const char* const target = ++p;
    if (p == end || *p != '/')
        return scan::declined;
    const char* query = nullptr;
    bool escaped = false;
    for (;;) {
        p = find_stop(p, end, target_stops);
        if (p == end)
            return scan::declined;
        if (*p == ' ')
            break;
        if (*p == '?') {
            if (query == nullptr)
                query = p;
        } else if (*p == '%') {
            // Escapes are checked in the path only (RFC 3986, section 2.1).
            if (query == nullptr) {
                if (end - p < 3 || !is_hex_digit(p[1]) || !is_hex_digit(p[2]))
                    return scan::declined;
                escaped = true;
            }
        } else {
            return scan::declined; // a control byte
        }
        ++p;
    }
    const char* const target_end = p;
    if (end - p < 10 || std::memcmp(p, " HTTP/", 6) != 0 || !is_digit(p[6]) || p[7] != '.' || !is_digit(p[8]))
        return scan::declined;
    std::size_t line_end_size;
    if (p[9] == '\n')
        line_end_size = 1;
    else if (p[9] == '\r' && end - p >= 11 && p[10] == '\n')
        line_end_size = 2;
    else
        return scan::declined;
    major_ = p[6] - '0';
    minor_ = p[8] - '0';
    const char* const path_end = query == nullptr ? target_end : query;
    method_ = {offset(data, method), offset(method, target - 1)};
    target_ = {offset(data, target), offset(target, target_end)};
    path_ = {offset(data, target), offset(target, path_end)};
    query_ = query == nullptr ? span{} : span{offset(data, query + 1), offset(query + 1, target_end)};
    authority_ = {};
    path_escaped_ = escaped;
    in_headers_ = true;
    pos_ = scan_ = static_cast<std::size_t>(p + 9 - data) + line_end_size;
    return scan::taken;
}

// A field line of the usual shape, found and checked in one pass: a token name, ":", optional white
// space, a value of no control byte but tab, and the line end; or the empty line that ends the head.
// Any other line (folded, a space in the name, a stray byte, a line end that has not arrived) is
// declined and read by field_line, whose outcome on these lines is the same.
[[gnu::always_inline]] inline request_parser::scan request_parser::quick_field_line(const char* data,
                                                                                    std::size_t limit) {
    const char* p = data + pos_;
    const char* const end = data + limit;
    if (*p == '\n' || (*p == '\r' && end - p >= 2 && p[1] == '\n')) {
        pos_ = scan_ = pos_ + (*p == '\n' ? 1 : 2);
        return scan::head_end;
    }
    const char* const name = p;
    field_kind kind;
    if (end - p >= 5 && std::memcmp(p, "Host:", 5) == 0) {
        p += 4; // the one field nearly every request has, as nearly every client spells it
        kind = field_kind::host;
    } else {
        p = find_stop(p, end, token_stops);
        if (p == name || p == end || *p != ':')
            return scan::declined;
        kind = kind_of({name, static_cast<std::size_t>(p - name)});
    }
    const char* const colon = p++;
    while (p != end && is_space(*p))
        ++p;
    const char* const value = p;
    // The value runs to its first control byte other than tab, which must begin the line end.
    for (;;) {
        p += first_control({p, static_cast<std::size_t>(end - p)});
        if (p == end)
            return scan::declined;
        if (*p != '\t')
            break;
        ++p;
    }
    const char* const line_end = p;
    if (*p == '\n')
        ++p;
    else if (*p == '\r' && end - p >= 2 && p[1] == '\n')
        p += 2;
    else
        return scan::declined;
    const char* value_end = line_end;
    while (value_end != value && is_space(value_end[-1]))
        --value_end;
    plain_ = plain_ && (kind == field_kind::host || kind == field_kind::other);
    const bool host_checked = kind == field_kind::host && known_host({value, offset(value, value_end)});
    const span name_span{offset(data, name), offset(name, colon)};
    fields_.push_back(
        {name_span, {offset(data, value), offset(value, value_end)}, kind, false, host_checked});
    have_field_ = true;
    field_ignored_ = false;
    pos_ = scan_ = static_cast<std::size_t>(p - data);
    return scan::taken;
}

parse_status request_parser::parse(char* data, std::size_t size) {
    const std::size_t limit = std::min(size, max_head_bytes);
    while (scan_ < limit) {
        if (scan_ == pos_) {
            // A line not looked at yet: the usual ones are read in one pass.
            const scan r = in_headers_ ? quick_field_line(data, limit) : quick_request_line(data, limit);
            if (r == scan::taken)
                continue;
            if (r == scan::head_end)
                return finish(data);
        }
        const void* nl = std::memchr(data + scan_, '\n', limit - scan_);
        if (nl == nullptr) {
            scan_ = limit;
            break;
        }
        const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
        // Lines end in CRLF or in LF alone (RFC 9112, section 2.2).
        std::size_t line_end = end;
        if (line_end > pos_ && data[line_end - 1] == '\r')
            --line_end;
        const span line{static_cast<std::uint32_t>(pos_), static_cast<std::uint32_t>(line_end - pos_)};
        pos_ = scan_ = end + 1;
        parse_status st;
        if (!in_headers_) {
            in_headers_ = true;
            st = request_line(data, line);
        } else if (line.len == 0) {
            return finish(data);
        } else {
            st = field_line(data, line);
        }
        if (st != parse_status::need_more)
            return st;
    }
    return size >= max_head_bytes ? parse_status::head_too_large : parse_status::need_more;
}

// request-line = method SP request-target SP HTTP-version (RFC 9112, section 3), split at the first
// two spaces.
parse_status request_parser::request_line(char* data, span line) {
    const std::string_view sv = line.in(data);
    const std::size_t sp1 = sv.find(' ');
    if (sp1 == std::string_view::npos)
        return parse_status::bad_request;
    const std::size_t sp2 = sv.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos)
        return parse_status::bad_request;
    const std::string_view method = sv.substr(0, sp1);
    const std::string_view target = sv.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = sv.substr(sp2 + 1);
    if (!is_token(method))
        return parse_status::bad_request;
    // HTTP-version = "HTTP/" DIGIT "." DIGIT, case-sensitive (RFC 9112, section 2.3).
    if (version.size() != 8 || !version.starts_with("HTTP/") || version[5] < '0' || version[5] > '9' ||
        version[6] != '.' || version[7] < '0' || version[7] > '9')
        return parse_status::bad_request;
    major_ = version[5] - '0';
    minor_ = version[7] - '0';
    target_parts parts;
    if (!parse_target(target, method == "CONNECT", parts))
        return parse_status::bad_request;
    const auto at = [data](std::string_view v) {
        return span{static_cast<std::uint32_t>(v.data() == nullptr ? 0 : v.data() - data),
                    static_cast<std::uint32_t>(v.size())};
    };
    method_ = at(method);
    target_ = at(target);
    path_ = at(parts.path);
    query_ = at(parts.query);
    authority_ = at(parts.authority);
    path_escaped_ = parts.path.find('%') != std::string_view::npos;
    return parse_status::need_more;
}

// field-line = field-name ":" OWS field-value OWS (RFC 9112, section 5). A line that begins with a
// space or tab continues the previous field's value (obs-fold, section 5.2) and is joined to it with
// one space, in place: the joined value never outgrows the bytes it came from.
parse_status request_parser::field_line(char* data, span line) {
    const std::string_view sv = line.in(data);
    if (is_space(sv.front())) {
        if (!have_field_)
            return parse_status::bad_request;
        const std::string_view piece = trim(sv);
        if (!valid_value(piece))
            return parse_status::bad_request;
        if (field_ignored_ || piece.empty())
            return parse_status::need_more;
        fields_.back().host_checked = false;
        span& value = fields_.back().value;
        std::size_t dst = value.off + value.len;
        if (value.len != 0)
            data[dst++] = ' ';
        else
            value.off = static_cast<std::uint32_t>(dst);
        std::memmove(data + dst, piece.data(), piece.size());
        value.len = static_cast<std::uint32_t>(dst + piece.size() - value.off);
        return parse_status::need_more;
    }
    const std::size_t colon = sv.find(':');
    if (colon == std::string_view::npos)
        return parse_status::bad_request;
    const std::string_view name = sv.substr(0, colon);
    // A space is let through here and refused once the whole head is in (invalid header name).
    bool name_has_space = false;
    for (const char c : name) {
        if (c == ' ')
            name_has_space = true;
        else if (!is_token_char(c))
            return parse_status::bad_request;
    }
    const std::string_view value = trim(sv.substr(colon + 1));
    if (!valid_value(value))
        return parse_status::bad_request;
    have_field_ = true;
    field_ignored_ = name.empty();
    if (!field_ignored_) {
        const field_kind kind = name_has_space ? field_kind::other : kind_of(name);
        plain_ = plain_ && !name_has_space && (kind == field_kind::host || kind == field_kind::other);
        const auto off = [data](std::string_view v) { return static_cast<std::uint32_t>(v.data() - data); };
        fields_.push_back({{off(name), static_cast<std::uint32_t>(name.size())},
                           {value.empty() ? static_cast<std::uint32_t>(line.off + line.len) : off(value),
                            static_cast<std::uint32_t>(value.size())},
                           kind,
                           name_has_space});
    }
    return parse_status::need_more;
}

parse_status request_parser::finish(char* data) {
    views_.clear();
    const std::string_view method = method_.in(data);
    const std::string_view target = target_.in(data);
    const std::string_view raw_path = path_.in(data);
    std::string_view path = raw_path;
    if (path_escaped_) {
        decoded_path_.clear();
        append_percent_decoded(decoded_path_, raw_path);
        path = decoded_path_;
    }
    const std::string_view authority = authority_.in(data);

    // The usual head: HTTP/1.1 or later, one Host line of good characters and no other field that
    // the checks below look at. It passes them all, and its request asks for nothing of the
    // connection or the body.
    if (plain_ && major_ == 1 && minor_ != 0) {
        const field* host = nullptr;
        std::size_t hosts = 0;
        for (const field& f : fields_) {
            views_.push_back({f.name.in(data), f.value.in(data)});
            if (f.kind == field_kind::host) {
                host = &f;
                ++hosts;
            }
        }
        if (hosts == 1 && host->host_checked) {
            const std::string_view host_name = authority.empty() ? host->value.in(data) : authority;
            req_ = request{method, target, path, query_.in(data), host_name, major_, minor_, views_};
            return parse_status::done;
        }
        views_.clear();
    }

    // One pass over the fields: the views handed to responders, and what the checks below need.
    std::size_t hosts = 0, codings = 0;
    std::string_view host_line, coding, length, expect;
    bool have_length = false, lengths_differ = false, have_expect = false, space_in_name = false;
    bool close = false, keep_alive = false, host_checked = false;
    for (const field& f : fields_) {
        const header_field h{f.name.in(data), f.value.in(data)};
        views_.push_back(h);
        space_in_name = space_in_name || f.name_has_space;
        switch (f.kind) {
        case field_kind::host:
            ++hosts;
            host_line = h.value;
            host_checked = f.host_checked;
            break;
        case field_kind::transfer_encoding:
            ++codings;
            coding = h.value;
            break;
        case field_kind::content_length:
            lengths_differ = lengths_differ || (have_length && h.value != length);
            have_length = true;
            length = h.value;
            break;
        case field_kind::connection:
            // Connection options (RFC 9112, section 9.3).
            close = close || has_token(h.value, "close");
            keep_alive = keep_alive || has_token(h.value, "keep-alive");
            break;
        case field_kind::expect:
            if (!have_expect)
                expect = h.value;
            have_expect = true;
            break;
        case field_kind::other:
            break;
        }
    }
    req_ = request{method, target, path,  query_.in(data), authority.empty() ? host_line : authority,
                   major_, minor_, views_};
    const bool at_least_11 = req_.at_least_11();

    if (hosts > 1)
        return parse_status::bad_request;

    // Body framing (RFC 9112, section 6.3). On HTTP/1.1 and later only a single "chunked" coding is
    // understood, and it overrides any Content-Length; HTTP/1.0 has no transfer codings.
    if (at_least_11 && codings > 0) {
        if (codings != 1 || !iequals(coding, "chunked"))
            return parse_status::unsupported_te;
        framing_ = body_framing::chunked;
    } else if (have_length) {
        // Several Content-Length lines are one only when they all agree (section 6.3, item 5).
        if (lengths_differ || !parse_length(length, content_length_))
            return parse_status::bad_request;
        framing_ = content_length_ > 0 ? body_framing::length : body_framing::none;
    }

    // The HTTP/2 connection preface is let through to be answered as a "*" request.
    const bool preface = method == "PRI" && target == "*" && major_ == 2 && minor_ == 0;
    if (major_ != 1 && !preface)
        return parse_status::bad_version;
    if (at_least_11 && hosts == 0 && method != "CONNECT" && !(preface && views_.empty()))
        return parse_status::missing_host;
    if (hosts == 1 && !host_checked)
        for (const char c : host_line)
            if (!host_chars[static_cast<unsigned char>(c)])
                return parse_status::malformed_host;
    if (space_in_name)
        return parse_status::invalid_header_name;

    // Whatever follows a request framed two ways, or an HTTP/1.0 request naming a transfer coding it
    // cannot have, depends on which framing a peer believed: the connection closes after the reply so
    // that no such bytes are ever read as a request (RFC 9112, section 6.1).
    const bool ambiguous = codings > 0 && (!at_least_11 || have_length);
    const bool is_10 = major_ == 1 && minor_ == 0;
    wants_close_ = close || (is_10 && !keep_alive) || preface || ambiguous;
    wants_keep_alive_10_ = is_10 && keep_alive && !ambiguous;

    if (has_element(expect, "100-continue"))
        expects_continue_ = at_least_11 && framing_ != body_framing::none;
    else if (!expect.empty())
        return parse_status::expectation_failed;
    return parse_status::done;
}

} // namespace http
