#pragma once
// The response sink a responder writes to, and the framing that turns it into bytes on the wire.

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

    /// The layer's own answer ends the connection: the reply leads with "Connection: close".
    void close_connection() { closes_ = true; }
    bool closes() const { return closes_; }

    /// Clears the reply for the next request, keeping its storage.
    void reset();

    int status() const { return status_; }

    bool has_header(std::string_view name) const;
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
    void finish();

private:
    int status_ = 200;
    bool closes_ = false;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    std::size_t buffered_ = 0;
    std::vector<std::uint32_t> pieces_;
};

/// Writes `format` to `w` in one write, each "%s" replaced by the next of `args` byte for byte
/// ("%%" stands for "%").
void print(response& w, std::string_view format, std::initializer_list<std::string_view> args);

/// The standard reason phrase of a status code this layer sends ("Moved Permanently").
std::string_view reason_phrase(int code);

/// What the reply to one request depends on besides the response itself.
struct reply_context {
    bool http11 = true;         ///< the request was made with HTTP/1.1 or later
    bool head = false;          ///< the request method is HEAD
    bool keep_alive_10 = false; ///< an HTTP/1.0 request that asked to keep the connection
    bool wants_close = false;   ///< the request asked to close the connection
};

/// What becomes of a connection once a reply is out. The session decides it; the reply's Connection
/// header is written from it, and the connection carries it out.
enum class fate : std::uint8_t {
    keep,   ///< stays open for the next request
    close,  ///< closes at once
    linger, ///< shuts its write side, then closes 500 ms later, or as soon as the peer has closed
};

/// How a reply leaves and what becomes of its connection, decided before its head is composed.
struct reply_plan {
    fate after = fate::keep;
    bool length_known = false; ///< the head carries a Content-Length
    bool limit_hit = false;    ///< a request-body limit ends the connection: "Connection: close" on any version
    bool close_first = false;  ///< the layer's own answer ends it: "Connection: close" leads the headers
};

/// Decides framing and connection reuse for the response `w` to a request (RFC 9112, sections 6.3
/// and 9.3): a known length, or a chunked body on HTTP/1.1; HTTP/1.0 keeps the connection only when
/// asked and when the reply's end is known.
reply_plan plan_reply(const response& w, const reply_context& ctx);

/// Appends the reply to `out`: status line, the response's own headers sorted by name, then Date,
/// Content-Length, Content-Type (sniffed when unset), Connection and Transfer-Encoding where they
/// apply, and the body framed by length, as one chunk per piece, or up to the close.
void compose_reply(std::string& out, const response& w, const reply_context& ctx, const reply_plan& plan);

/// Appends the layer's reply to a request it cannot take: an HTTP/1.1 status line with the reason
/// phrase of `code` and ": " `reason_text` when there is one, a plain-text type, "Connection: close",
/// and a body that repeats the status line without its version, or `body` when given. No Date and no
/// length: the connection closes after it.
void compose_rejection(std::string& out, int code, std::string_view reason_text, std::string_view body = {});

} // namespace http
