#pragma once
// The response sink a responder writes to: a status, its own headers and body bytes. The reply's
// framing and head are written from it in reply.hpp.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

/// Size of the buffer that holds a reply body: a body that fits is sent with a Content-Length once
/// the responder returns; a longer one goes out as it is written, without a length.
inline constexpr std::size_t response_buffer_size = 2048;

/// What a responder writes its reply to: a status (200 unless set), its own headers and body bytes.
class response {
public:
    /// Sets header `name` to `value`, replacing an earlier value. Names are given in canonical form
    /// ("Content-Type").
    void set_header(std::string_view name, std::string_view value);

    /// Sets the status code.
    void set_status(int code) { status_ = code; }

    /// Appends body bytes. Writes pass through the 2048-byte reply buffer: once it would overflow,
    /// what it holds and what is written are sent on as they stand, and the head goes without a length.
    void write(std::string_view bytes);

    // The HTTP layer's side.

    /// Clears the reply for the next request, keeping its storage.
    void reset() {
        status_ = 200;
        headers_.clear();
        body_.clear();
        buffered_ = 0;
        pieces_.clear();
        closes_ = false;
    }

    /// Ends the connection after this reply, whatever the request asked: the layer's own answers that
    /// cannot keep it call this. The reply then names the close before any other header.
    void close_connection() { closes_ = true; }
    bool closes_connection() const { return closes_; }

    int status() const { return status_; }

    /// Whether the responder set header `name`; most set none, and that is told without a call.
    bool has_header(std::string_view name) const { return !headers_.empty() && has_own_header(name); }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

    /// Every body byte written.
    std::string_view body() const { return body_; }

    /// Whether the buffer overflowed while the responder ran, so that the head had to go before the
    /// body was complete.
    bool sent_early() const { return !pieces_.empty(); }

    /// The pieces in which the body went on once the buffer overflowed, the last buffer included:
    /// one chunk each on a chunked reply.
    const std::vector<std::uint32_t>& pieces() const { return pieces_; }

    /// Closes the body when the responder returns: what the buffer still holds after an overflow
    /// becomes the last piece.
    void finish() {
        if (!pieces_.empty() && buffered_ > 0)
            pieces_.push_back(static_cast<std::uint32_t>(buffered_));
        buffered_ = 0;
    }

private:
    friend void print(response& w, std::string_view format, std::initializer_list<std::string_view> args);

    bool has_own_header(std::string_view name) const;

    int status_ = 200;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    std::size_t buffered_ = 0;
    std::vector<std::uint32_t> pieces_;
    bool closes_ = false;
};

/// Writes `format` to `w` in one write, each "%s" replaced by the next of `args` byte for byte
/// ("%%" stands for "%").
void print(response& w, std::string_view format, std::initializer_list<std::string_view> args);

} // namespace http
