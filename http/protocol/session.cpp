#include "http/protocol/session.hpp"

#include <algorithm>
#include <cstring>

namespace http {
namespace {

constexpr std::size_t usual_buffer_size = 16 * 1024;
constexpr std::size_t min_read_space = 4096;

// The code of each rejection, its reason text, and the body where it does not repeat the status.
struct rejection {
    int code;
    std::string_view reason_text, body;
};

rejection rejection_for(parse_status st) {
    switch (st) {
    case parse_status::head_too_large:
        return {431, {}, {}};
    case parse_status::unsupported_te:
        return {501, {}, "Unsupported transfer encoding"};
    case parse_status::bad_version:
        return {505, "unsupported protocol version", {}};
    case parse_status::missing_host:
        return {400, "missing required Host header", {}};
    case parse_status::malformed_host:
        return {400, "malformed Host header", {}};
    case parse_status::invalid_header_name:
        return {400, "invalid header name", {}};
    default:
        return {400, {}, {}};
    }
}

} // namespace

void session::start(connection_memory memory) {
    stage_ = stage::await_request;
    kept_ = memory.kept;
    after_post_ = memory.after_post;
    eof_ = read_failed_ = false;
    semicolon_warnings_ = 0;
    begin_ = end_ = 0;
    out_.clear();
}

std::span<char> session::input_space(bool tight) {
    if (begin_ == end_)
        begin_ = end_ = 0;
    if (cap_ - end_ < min_read_space) {
        const std::size_t used = end_ - begin_;
        if (begin_ > 0 && cap_ - used >= min_read_space) {
            std::memmove(buf_.get(), buf_.get() + begin_, used);
        } else {
            // Grow geometrically: a head can need up to max_head_bytes in one piece.
            std::size_t cap = std::max({usual_buffer_size, cap_ * 2, used + min_read_space});
            if (tight && used + min_read_space <= usual_buffer_size)
                cap = used + min_read_space;
            auto grown = std::make_unique_for_overwrite<char[]>(cap);
            if (used > 0)
                std::memcpy(grown.get(), buf_.get() + begin_, used);
            buf_ = std::move(grown);
            cap_ = cap;
        }
        begin_ = 0;
        end_ = used;
    }
    return {buf_.get() + end_, cap_ - end_};
}

void session::trim() {
    begin_ = end_ = 0;
    out_.clear();
    if (cap_ > usual_buffer_size) {
        buf_.reset();
        cap_ = 0;
    }
    if (out_.capacity() > usual_buffer_size)
        std::string().swap(out_);
}

void session::shrink() {
    const std::size_t used = end_ - begin_;
    if (cap_ - used >= min_read_space) {
        std::unique_ptr<char[]> fit;
        if (used > 0) {
            fit = std::make_unique_for_overwrite<char[]>(used);
            std::memcpy(fit.get(), buf_.get() + begin_, used);
        }
        buf_ = std::move(fit);
        cap_ = end_ = used;
        begin_ = 0;
    }
    if (out_.empty() && out_.capacity() > usual_buffer_size)
        std::string().swap(out_);
}

void session::refuse_head() {
    buf_.reset();
    cap_ = begin_ = end_ = 0;
    reject(parse_status::head_too_large);
    stage_ = stage::dispose; // nothing more is read: the connection ends with the rejection
    budget_ = 0;
}

void session::end_of_input(bool failed) {
    if (failed)
        read_failed_ = true;
    else
        eof_ = true;
}

void session::reject(parse_status st) {
    const rejection r = rejection_for(st);
    compose_rejection(out_, r.code, r.reason_text, r.body);
}

session::next session::advance(std::size_t output_cap) {
    for (;;) {
        switch (stage_) {
        case stage::await_request: {
            if (out_.size() > output_cap)
                return next::write;
            // On a connection kept open after a reply the next request is taken up only once four
            // bytes of it have arrived; a peer that leaves before that is not answered.
            const std::size_t need = kept_ ? 4 : 1;
            if (end_ - begin_ < need)
                return input_over() ? next::end : next::read;
            // Tolerance for clients that end a POST body with an extra line end (RFC 9112,
            // section 2.2): up to four CR or LF bytes before the request line are skipped.
            if (after_post_) {
                const std::size_t limit = std::min<std::size_t>(4, end_ - begin_);
                std::size_t n = 0;
                while (n < limit && (buf_[begin_ + n] == '\r' || buf_[begin_ + n] == '\n'))
                    ++n;
                begin_ += n;
            }
            parser_.reset();
            stage_ = stage::head;
            break;
        }
        case stage::head: {
            const parse_status st = parser_.parse(buf_.get() + begin_, end_ - begin_);
            if (st == parse_status::need_more) {
                if (read_failed_ || (eof_ && begin_ == end_))
                    return next::end;
                if (!eof_)
                    return next::read;
                // The stream ended inside a head.
                reject(parse_status::bad_request);
                return next::end;
            }
            if (st != parse_status::done && st != parse_status::expectation_failed) {
                reject(st);
                return next::end;
            }
            start_request(st);
            break;
        }
        case stage::options_body: {
            // The server's own OPTIONS * reads and drops a short body; a longer one costs the connection.
            drop_body();
            const bool over = body_.data_read() > max_options_body_bytes;
            if (!over && body_.state() == body_reader::status::more && !input_over())
                return next::read;
            if (over) {
                // Too much body to read for the sake of the next request: nothing more of it is read.
                resp_.close_connection();
                send_reply(fate::close_body);
            } else {
                // A body that failed to read, or whose sender left half-way, ends the connection.
                send_reply(body_.state() == body_reader::status::done ? fate_of(resp_, ctx_) : fate::close);
            }
            break;
        }
        case stage::drain: {
            // Before the head of a reply that keeps the connection: read and drop what is left of the
            // body, up to one byte past the drain limit.
            drop_body();
            if (budget_ == 0) {
                // More than the limit remained, whether or not the body ended right after.
                send_reply(fate::close_body);
            } else if (body_.state() == body_reader::status::more) {
                if (!input_over())
                    return next::read;
                send_reply(fate::close);
            } else {
                send_reply(body_.state() == body_reader::status::error ? fate::close : fate::keep);
            }
            break;
        }
        case stage::dispose: {
            // After the reply, on a connection about to close: read and drop what is to be read.
            drop_body();
            if (body_.state() == body_reader::status::more && budget_ > 0 && !input_over())
                return next::read;
            return next::end;
        }
        }
    }
}

void session::drop_body() {
    const std::uint64_t before = body_.data_read();
    begin_ += body_.read(input(), budget_);
    budget_ -= body_.data_read() - before;
}

void session::start_request(parse_status st) {
    const request& r = parser_.get();
    ctx_ = {r.at_least_11(), r.method == "HEAD", parser_.wants_keep_alive_10(), parser_.wants_close()};
    after_post_ = r.method == "POST";
    body_.start(parser_.framing(), parser_.content_length());
    resp_.reset();
    expects_continue_ = parser_.expects_continue();
    begin_ += parser_.head_size();

    if (st == parse_status::expectation_failed) {
        // Not routed: an expectation the server cannot meet (RFC 9110, section 10.1.1).
        resp_.close_connection();
        resp_.set_status(417);
        after_responder();
        return;
    }
    if (r.method == "OPTIONS" && r.target == "*") {
        // The server answers OPTIONS * about itself (RFC 9110, section 9.3.7).
        resp_.set_header("Content-Length", "0");
        budget_ = max_options_body_bytes + 1;
        stage_ = stage::options_body;
        return;
    }
    routes_.serve(resp_, r);
    resp_.finish();
    if (r.raw_query.find(';') != std::string_view::npos)
        ++semicolon_warnings_;
    after_responder();
}

[[gnu::always_inline]] inline void session::after_responder() {
    const fate f = fate_of(resp_, ctx_);
    if (body_.state() != body_reader::status::more) {
        send_reply(f);
        return;
    }
    // A client that expects "100-continue" and got none may send its body now or never: what follows
    // on the wire cannot be told apart from the next request.
    if (expects_continue_) {
        send_reply(fate::close);
    } else if (f != fate::keep) {
        send_reply(f);
    } else if (body_.declared() && body_.declared_remaining() >= max_drain_bytes) {
        // Too much body to read for the sake of the next request: nothing more of it is read.
        send_reply(fate::close_body);
    } else {
        // The rest of the body is read and dropped before the reply that keeps the connection.
        budget_ = max_drain_bytes + 1;
        stage_ = stage::drain;
    }
}

[[gnu::always_inline]] inline void session::send_reply(fate f) {
    compose_reply(out_, resp_, ctx_, f);
    if (f == fate::keep) {
        kept_ = true;
        stage_ = stage::await_request;
        return;
    }
    // The connection ends: dispose of what is left of the body first.
    stage_ = stage::dispose;
    budget_ = 0;
    if (f == fate::close_body || body_.state() != body_reader::status::more)
        return;
    if (body_.declared() && ctx_.wants_close) {
        // The client asked to close and said how much it sends: what has arrived is dropped, nothing
        // more is read.
        begin_ += body_.read(input(), body_.declared_remaining());
        return;
    }
    if (body_.declared() && body_.declared_remaining() > max_drain_bytes)
        return;
    budget_ = max_drain_bytes;
}

} // namespace http
