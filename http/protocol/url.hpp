#pragma once
// Request targets (RFC 9112, section 3.2), percent-escapes (RFC 3986, section 2.1) and the lexical
// clean-up of paths.

#include <string>
#include <string_view>

namespace http {

/// The pieces of a request target. All views point into the target.
struct target_parts {
    std::string_view path;      ///< path as received, escapes unresolved; empty when the target has none
    std::string_view query;     ///< query as received, without the "?"
    std::string_view authority; ///< host and port of an absolute-form or authority-form target
};

/// Splits a request target: "*", origin form ("/path?query"), absolute form
/// ("scheme://host:port/path?query") or, when `connect` is set and the target does not begin with
/// "/", authority form ("host:port", optionally followed by a path). Returns false for a target that
/// holds a control byte, has a malformed scheme, host or port, or a "%" in its path not followed by
/// two hexadecimal digits. The query is not examined.
[[nodiscard]] bool parse_target(std::string_view target, bool connect, target_parts& out);

/// Appends `in` to `out` with every "%XX" escape resolved to its byte ("+" stays "+"). The escapes
/// must have been checked by parse_target.
void append_percent_decoded(std::string& out, std::string_view in);

/// Whether `path` is already in canonical form: it begins with "/" and holds no empty, "." or ".."
/// segment (a single trailing "/" is allowed).
bool is_canonical_path(std::string_view path);

/// Replaces `out` with the canonical form of `path`: "/" in front, runs of "/" made one, "." segments
/// dropped, ".." segments dropped together with the segment before them (never above the root), and a
/// trailing "/" kept. Linear in the length of `path`.
void clean_path(std::string_view path, std::string& out);

/// Appends `path` with every byte outside letters, digits and -_.~$&+,/:;=@ written as "%" and two
/// upper-case hexadecimal digits.
void append_escaped_path(std::string& out, std::string_view path);

/// Appends `s` with every byte from 0x80 up written as "%" and two lower-case hexadecimal digits.
void append_hex_escaped_non_ascii(std::string& out, std::string_view s);

/// Appends `s` with & < > " ' written as HTML character references.
void append_html_escaped(std::string& out, std::string_view s);

} // namespace http
