#pragma once
// A reply on the wire: the status line with its reason phrase, the framing of the body (a length,
// chunks, or the end of the connection), the Connection header, and the layer's own rejections.

#include "http/protocol/response.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

/// The standard reason phrase of a status code this layer sends ("Moved Permanently").
std::string_view reason_phrase(int code);

/// What the reply to one request depends on besides the response itself.
struct reply_context {
    bool http11 = true;         ///< the request was made with HTTP/1.1 or later
    bool head = false;          ///< the request method is HEAD
    bool keep_alive_10 = false; ///< an HTTP/1.0 request that asked to keep the connection
    bool wants_close = false;   ///< the request asked to close the connection
};

/// What becomes of a connection once a reply is out. The session decides it once per reply, before
/// the reply's head is written; the head's Connection header says it and the connection carries it
/// out.
enum class fate : std::uint8_t {
    keep,       ///< stays open for the next request
    close,      ///< ends after the reply
    close_body, ///< ends after the reply because a request-body limit was reached: "Connection: close"
                ///< on any version
};

/// Whether the head of the reply `w` carries a Content-Length: a body that fit the response buffer
/// has a known length once the responder returned (an empty one too, except on HEAD, whose body is
/// never sent), and so has one whose length the layer set itself.
bool length_known(const response& w, const reply_context& ctx);

/// What the request and the response alone make of the connection (RFC 9112, section 9.3): HTTP/1.1
/// keeps it unless the request asks to close; HTTP/1.0 keeps it only when asked and when the reply's
/// end is known; a response closed by the layer itself (response::close_connection) ends it, and so does
/// one whose responder named its own Connection header.
fate fate_of(const response& w, const reply_context& ctx);

/// Appends the reply to `out`: status line, the response's own headers sorted by name, then Date,
/// Content-Length, Content-Type (sniffed when unset), Connection and Transfer-Encoding where they
/// apply, and the body framed by length, as one chunk per piece, or up to the close.
void compose_reply(std::string& out, const response& w, const reply_context& ctx, fate f);

/// Appends the layer's reply to a request it cannot take: an HTTP/1.1 status line with the reason
/// phrase of `code` and ": " `reason_text` when there is one, a plain-text type, "Connection: close",
/// and a body that repeats the status line without its version, or `body` when given. No Date and no
/// length: the connection closes after it.
void compose_rejection(std::string& out, int code, std::string_view reason_text, std::string_view body = {});

} // namespace http
