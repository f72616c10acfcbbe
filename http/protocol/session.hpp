#pragma once
// One connection's requests, without the I/O: bytes from the peer go in, replies come out, and the
// session says what the connection must do next. Intake, body disposal and connection reuse live
// here (RFC 9112, sections 2 to 9).

#include "http/protocol/body.hpp"
#include "http/protocol/reply.hpp"
#include "http/protocol/request_parser.hpp"
#include "http/protocol/response.hpp"
#include "http/protocol/router.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace http {

/// The line logged for a request whose query holds ";", once its responder has returned.
inline constexpr std::string_view semicolon_warning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the query "
    "may be stripped when parsed; see the WHATWG URL Standard, whose form-urlencoded parser splits "
    "queries on \"&\" alone";

/// The most of an unread request body read and dropped to keep a connection usable.
inline constexpr std::uint64_t max_drain_bytes = 256 * 1024;

/// The most of an OPTIONS * body read before the connection is given up.
inline constexpr std::uint64_t max_options_body_bytes = 4096;

/// Replies pending beyond this much are written out before more requests are served.
inline constexpr std::size_t max_pending_output = 64 * 1024;
/// The same while memory is short.
inline constexpr std::size_t short_pending_output = 4 * 1024;

/// What a connection keeps between bursts of traffic, while it holds no session.
struct connection_memory {
    bool kept = false;       ///< a reply has gone out and the connection stayed open
    bool after_post = false; ///< the last request was a POST
};

/// The requests of one connection in hand.
class session {
public:
    /// What the connection must do after `advance`.
    enum class next {
        read,  ///< read more from the peer (after writing out what is pending, if it must wait)
        write, ///< write out what is pending, then advance again
        end,   ///< write out what is pending and end the connection: it holds the last reply, or the
               ///< peer ended its side with no request in hand
    };

    /// A session serving the requests of a connection with `routes`.
    explicit session(const router& routes) : routes_(routes) {}

    /// Picks up a connection where `memory` left it.
    void start(connection_memory memory);

    /// Serves every request the input holds, appending the replies to output(), until more than
    /// `output_cap` bytes of them are pending.
    next advance(std::size_t output_cap = max_pending_output);

    /// At least 4096 bytes of room at the end of the input for the next read. `tight`: memory is short,
    /// and a buffer below its usual size grows by no more than that.
    std::span<char> input_space(bool tight = false);
    /// Appends the `n` bytes just read into input_space().
    void commit(std::size_t n) { end_ += n; }
    /// The peer shut its sending side (`failed` false) or the read failed.
    void end_of_input(bool failed);

    /// Input bytes received and not yet served.
    std::size_t buffered() const { return end_ - begin_; }

    /// Reply bytes not yet written; the connection clears what it writes.
    std::string& output() { return out_; }

    /// How many requests served since the last call had a query holding ";": the connection logs
    /// semicolon_warning for each before it writes their replies out.
    unsigned take_semicolon_warnings() { return std::exchange(semicolon_warnings_, 0u); }

    /// Whether the session waits for a new request with nothing in hand, so that the connection can
    /// give it back and keep only its memory().
    bool idle() const { return stage_ == stage::await_request && begin_ == end_ && out_.empty(); }
    connection_memory memory() const { return {kept_, after_post_}; }

    /// Drops what the session holds, for a session given back, and frees the buffers that have grown
    /// past their usual size.
    void trim();

    /// The bytes of a request head in hand and not yet complete, if that is what the input holds.
    std::size_t partial_head() const {
        return stage_ == stage::head || stage_ == stage::await_request ? end_ - begin_ : 0;
    }
    /// The memory the session holds: itself, its input buffer and its output.
    std::size_t footprint() const { return sizeof(session) + cap_ + out_.capacity(); }
    /// Fits the buffers to what they hold where that frees much, for a session that waits.
    void shrink();
    /// Drops the partial head in hand and answers it as a head too large: the connection ends.
    void refuse_head();

private:
    enum class stage { await_request, head, options_body, drain, dispose };

    std::string_view input() const { return {buf_.get() + begin_, end_ - begin_}; }
    bool input_over() const { return eof_ || read_failed_; }

    /// Reads and drops body bytes from the input, at most budget_ data bytes.
    void drop_body();
    void start_request(parse_status st);
    void after_responder();
    void send_reply(fate f);
    void reject(parse_status st);

    const router& routes_;
    stage stage_ = stage::await_request;
    bool kept_ = false;
    bool after_post_ = false;
    bool eof_ = false;
    bool read_failed_ = false;

    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0, begin_ = 0, end_ = 0;
    std::string out_;

    request_parser parser_;
    response resp_;
    body_reader body_;
    reply_context ctx_;
    std::uint64_t budget_ = 0; // data bytes still to read in the options_body, drain or dispose stage
    bool expects_continue_ = false;
    unsigned semicolon_warnings_ = 0;
};

} // namespace http
