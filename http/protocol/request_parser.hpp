#pragma once
// Incremental parser and validator of request heads (RFC 9112, sections 2 to 6).

#include "http/protocol/request.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace http {

/// Outcome of reading a request head, in the order in which the checks are made.
enum class parse_status {
    need_more,           ///< the head is not complete yet
    done,                ///< a valid head; the request can be served
    bad_request,         ///< any syntax fault: 400 with no reason text
    head_too_large,      ///< no complete head within max_head_bytes: 431
    unsupported_te,      ///< a Transfer-Encoding other than a single "chunked" on HTTP/1.1+: 501
    bad_version,         ///< a major version other than 1: 505
    missing_host,        ///< HTTP/1.1+ without a Host line: 400
    malformed_host,      ///< a Host value with a byte outside the host characters: 400
    invalid_header_name, ///< a header name holding a space: 400
    expectation_failed,  ///< an Expect value other than "100-continue": 417
};

/// How the request body is framed.
enum class body_framing { none, length, chunked };

/// The most bytes a request head may take, request line and header lines together: 1 MiB and 4 KiB
/// of slack.
inline constexpr std::size_t max_head_bytes = (1u << 20) + 4096;

/// Reads one request head line by line as its bytes arrive. Each line is checked as soon as it is
/// complete; the checks that need the whole head (Host, framing, version, Expect) run at its end.
/// A line of the usual shapes is read in one pass that finds its end and checks it together; any
/// other, or one not complete yet, is found by its line feed first and then read in full.
class request_parser {
public:
    /// Starts a new request.
    void reset();

    /// Parses the head whose bytes so far are data[0, size). Between calls the bytes may move but keep
    /// their content, and more may be appended. Continuation lines are joined in place, so `data` is
    /// written to. Only the first max_head_bytes count: if the head is not complete within them, the
    /// result is head_too_large.
    [[nodiscard]] parse_status parse(char* data, std::size_t size);

    /// After `done`: the length of the head, final empty line included.
    std::size_t head_size() const { return pos_; }

    /// After `done`: the request, valid while the head's bytes stay where the last parse saw them.
    const request& get() const { return req_; }

    /// After `done`: how the body is framed, and its length when framed by Content-Length.
    body_framing framing() const { return framing_; }
    std::uint64_t content_length() const { return content_length_; }

    /// After `done`: the connection is to close after the reply, because the request asked so
    /// ("close", or HTTP/1.0 without "keep-alive") or because its framing is ambiguous (a transfer
    /// coding beside a Content-Length, or on HTTP/1.0); an HTTP/1.0 request asked to keep it
    /// ("keep-alive"); the request expects "100-continue".
    bool wants_close() const { return wants_close_; }
    bool wants_keep_alive_10() const { return wants_keep_alive_10_; }
    bool expects_continue() const { return expects_continue_; }

private:
    struct span {
        std::uint32_t off = 0, len = 0;
        std::string_view in(const char* data) const { return {data + off, len}; }
    };
    // The header fields the parser itself looks at.
    enum class field_kind : std::uint8_t {
        other,
        host,
        content_length,
        transfer_encoding,
        connection,
        expect
    };
    struct field {
        span name, value;
        field_kind kind;
        bool name_has_space;
        bool host_checked = false; // the value is known to hold only host characters
    };
    // What reading a line in one pass came to.
    enum class scan { taken, head_end, declined };

    static field_kind kind_of(std::string_view name);
    bool known_host(std::string_view value);
    scan quick_request_line(const char* data, std::size_t limit);
    scan quick_field_line(const char* data, std::size_t limit);
    parse_status request_line(char* data, span line);
    parse_status field_line(char* data, span line);
    parse_status finish(char* data);

    std::size_t pos_ = 0;  // start of the next line
    std::size_t scan_ = 0; // where the search for the next line end resumes
    bool in_headers_ = false;
    bool have_field_ = false;    // a field line came before: later indented lines continue it
    bool field_ignored_ = false; // that field had an empty name
    bool plain_ = true;          // no field so far but Host and fields the checks do not look at
    span method_, target_, path_, query_, authority_;
    bool path_escaped_ = false;          // the path holds a "%"
    char last_host_[32];                 // the last Host value found good, if it fit
    std::uint8_t last_host_size_ = 0xFF; // its size; none yet while over sizeof last_host_
    int major_ = 0, minor_ = 0;
    std::vector<field> fields_;
    std::vector<header_field> views_;
    std::string decoded_path_;
    request req_;
    body_framing framing_ = body_framing::none;
    std::uint64_t content_length_ = 0;
    bool wants_close_ = false;
    bool wants_keep_alive_10_ = false;
    bool expects_continue_ = false;
};

} // namespace http
