#pragma once
// Character classes of the HTTP grammar, as 256-entry tables.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace http {

namespace detail {
constexpr std::array<bool, 256> make_class(std::string_view extra, bool alnum) {
    std::array<bool, 256> t{};
    if (alnum)
        for (int c = 0; c < 256; ++c)
            t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    for (const char c : extra)
        t[static_cast<unsigned char>(c)] = true;
    return t;
}
} // namespace detail

/// tchar of RFC 9110, section 5.6.2: letters, digits and !#$%&'*+-.^_`|~.
inline constexpr auto token_chars = detail::make_class("!#$%&'*+-.^_`|~", true);

/// Bytes allowed in a Host header value.
inline constexpr auto host_chars = detail::make_class("!$%&'()*+,-.:;=[]_~", true);

/// Bytes written unescaped in a redirect target: letters, digits and -_.~$&+,/:;=@.
inline constexpr auto path_safe_chars = detail::make_class("-_.~$&+,/:;=@", true);

/// reg-name bytes of RFC 3986, section 3.2.2 (unreserved, sub-delims and "%" of pct-encoded).
inline constexpr auto reg_name_chars = detail::make_class("-._~!$&'()*+,;=%", true);

inline bool is_token_char(char c) { return token_chars[static_cast<unsigned char>(c)]; }

/// A non-empty run of token characters.
inline bool is_token(std::string_view s) {
    if (s.empty())
        return false;
    for (const char c : s)
        if (!is_token_char(c))
            return false;
    return true;
}

/// The first byte from `p` on, before `end`, that `stops` holds, or `end`. While eight bytes are left
/// their eight lookups go without a check of the end between them.
inline const char* find_stop(const char* p, const char* end, const std::array<bool, 256>& stops) {
    for (; end - p >= 8; p += 8) {
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            if (stops[static_cast<unsigned char>(p[i])])
                return p + i;
    }
    while (p != end && !stops[static_cast<unsigned char>(*p)])
        ++p;
    return p;
}

/// A control byte: below 0x20, or 0x7F.
inline bool is_ctl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

/// Bytes looked at eight at a time: a word holds eight bytes, the first lowest, and a test of them
/// gives the high bit of each byte that passes. A test subtracts from every byte at once, and a byte
/// that passes may borrow from the next and make it pass too: never a byte before one that passes, so
/// the first byte flagged is the first that passes.
namespace words {

inline constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;

/// The eight bytes at `p`, the first lowest.
inline std::uint64_t load(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap64(w);
    return w;
}

/// The bytes of `w` below `n`, which is at most 0x80.
inline std::uint64_t below(std::uint64_t w, unsigned n) { return (w - ones * n) & ~w & highs; }

/// The bytes of `w` that are `c`.
inline std::uint64_t equal(std::uint64_t w, unsigned char c) {
    const std::uint64_t x = w ^ (ones * c);
    return (x - ones) & ~x & highs;
}

/// Where the first flagged byte is, `bits` not 0.
inline std::size_t first(std::uint64_t bits) { return static_cast<std::size_t>(std::countr_zero(bits)) / 8; }

/// The control bytes of `w`: below 0x20, and 0x7F.
inline std::uint64_t controls(std::uint64_t w) { return below(w, 0x20) | equal(w, 0x7F); }

} // namespace words

/// Where the first control byte of `s` is, or s.size() when it holds none. Eight bytes are looked at a
/// time, the last eight too, overlapping those before.
inline std::size_t first_control(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8)
        if (const std::uint64_t bits = words::controls(words::load(s.data() + i)))
            return i + words::first(bits);
    if (i == s.size())
        return i;
    if (s.size() >= 8) {
        const std::uint64_t bits = words::controls(words::load(s.data() + s.size() - 8));
        return bits ? s.size() - 8 + words::first(bits) : s.size();
    }
    for (; i < s.size(); ++i)
        if (is_ctl(s[i]))
            return i;
    return s.size();
}

inline bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

/// Compares two ASCII strings without regard to letter case.
inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

/// Whether `token` occurs in the header value `v` as a whole word of a comma- or space-separated
/// list, without regard to letter case ("Keep-Alive, Upgrade" holds "keep-alive").
inline bool has_token(std::string_view v, std::string_view token) {
    const auto boundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
    if (token.empty() || token.size() > v.size())
        return false;
    for (std::size_t at = 0; at + token.size() <= v.size(); ++at) {
        if (at > 0 && !boundary(v[at - 1]))
            continue;
        const std::size_t end = at + token.size();
        if (end != v.size() && !boundary(v[end]))
            continue;
        if (iequals(v.substr(at, token.size()), token))
            return true;
    }
    return false;
}

} // namespace http
