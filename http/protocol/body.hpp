#pragma once
// Request bodies: framed by Content-Length or by the chunked coding (RFC 9112, sections 6 and 7.1).
// The reader consumes bytes handed to it and keeps count of the body's data bytes; what it reads is
// dropped, since no responder of this server reads a body.

#include "http/protocol/request_parser.hpp"

#include <cstdint>
#include <string_view>

namespace http {

/// Longest chunk-size line (size and extensions) accepted, and most trailer bytes accepted.
inline constexpr std::size_t max_chunk_line_bytes = 4096;
inline constexpr std::size_t max_trailer_bytes = max_head_bytes;

/// Reads one request body from successive pieces of input.
class body_reader {
public:
    enum class status {
        more,  ///< the body goes on: hand more input, or more budget
        done,  ///< the body has ended (for chunked bodies: last chunk and trailers read)
        error, ///< malformed chunk framing: the rest of the stream cannot be trusted
    };

    /// Starts a body of the given framing; `length` is the Content-Length.
    void start(body_framing framing, std::uint64_t length);

    /// Consumes body bytes from the front of `in`, delivering at most `budget` data bytes, and
    /// returns how many bytes of `in` it consumed. Stops at the end of the body, at a framing error,
    /// at the end of `in`, or where the next byte would be a data byte beyond the budget.
    std::size_t read(std::string_view in, std::uint64_t budget);

    status state() const { return status_; }

    /// Data bytes delivered since start.
    std::uint64_t data_read() const { return data_read_; }

    /// For a Content-Length body, the declared bytes not yet read; for other bodies, 0.
    std::uint64_t declared_remaining() const { return chunked_ ? 0 : remaining_; }

    /// Whether the body's length is declared (Content-Length) rather than chunked.
    bool declared() const { return !chunked_; }

private:
    enum class chunk_state {
        size,
        ext_ws,
        ext,
        size_lf,
        data,
        data_cr,
        data_lf,
        trailer_start,
        trailer,
        trailer_lf,
        last_lf
    };

    std::size_t read_chunked(std::string_view in, std::uint64_t budget);

    status status_ = status::done;
    bool chunked_ = false;
    std::uint64_t remaining_ = 0; // Content-Length bytes left, or bytes left in the current chunk
    std::uint64_t data_read_ = 0;
    chunk_state cs_ = chunk_state::size;
    unsigned digits_ = 0;
    std::size_t line_bytes_ = 0;
    std::size_t trailer_bytes_ = 0;
};

} // namespace http
