/*
 * Finds where a request body ends, by a declared length or by the chunked framing, while its bytes
 * arrive in pieces of any size. start() sets the state for one body; read() is then called with
 * the bytes at hand and returns how many of them belong to the body. Nothing is copied or kept but
 * counters and the framing state, so a body may be split between calls at any byte. Once the
 * status is done or error, read() takes nothing more until the next start().
 */
#include "http/protocol/body.hpp"

#include "http/protocol/chars.hpp"

#include <algorithm>

namespace http {

void body_reader::start(body_framing framing, std::uint64_t length) {
    chunked_ = framing == body_framing::chunked;
    remaining_ = framing == body_framing::length ? length : 0;
    // A body of length 0, or with neither framing, is done before any read.
    status_ = chunked_ || remaining_ > 0 ? status::more : status::done;
    data_read_ = 0;
    cs_ = chunk_state::size;
    digits_ = 0;
    line_bytes_ = 0;
    trailer_bytes_ = 0;
}

std::size_t body_reader::read(std::string_view in, std::uint64_t budget) {
    if (status_ != status::more)
        return 0;
    if (chunked_)
        return read_chunked(in, budget);
    // No larger than in.size(), so the cast loses nothing.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, in.size(), budget}));
    remaining_ -= n;
    data_read_ += n;
    if (remaining_ == 0)
        status_ = status::done;
    return n;
}

// chunked-body = *chunk last-chunk trailer-section CRLF
// chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
// Lines of the chunked framing must end in CRLF: a bare LF is an error, so that no peer that reads
// the framing differently can be made to see another request inside the body.
std::size_t body_reader::read_chunked(std::string_view in, std::uint64_t budget) {
    std::size_t i = 0;
    // The count returned includes the offending byte, as `i` has already passed it.
    const auto fail = [this, &i] {
        status_ = status::error;
        return i;
    };
    while (i < in.size()) {
        if (cs_ == chunk_state::data) {
            // The budget limits data alone: with "5\r\nhello\r\n0\r\n\r\n" and a budget of 5, the
            // framing after "hello" is still read and the body ends.
            if (budget == 0)
                return i;
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, in.size() - i, budget}));
            i += n;
            remaining_ -= n;
            budget -= n;
            data_read_ += n;
            if (remaining_ == 0)
                cs_ = chunk_state::data_cr;
            continue;
        }
        const char c = in[i++];
        switch (cs_) {
        case chunk_state::size:
            if (is_hex_digit(c)) {
                // At most 16 hexadecimal digits, so that the size fits 64 bits.
                if (++digits_ > 16)
                    return fail();
                // Starts from 0, since start() clears it and each chunk's data runs it down: "1a"
                // gives 1, then 1 * 16 + 10 = 26.
                remaining_ = remaining_ << 4 | static_cast<unsigned>(hex_value(c));
            } else if (digits_ == 0) {
                return fail();
            } else if (c == ' ' || c == '\t') {
                cs_ = chunk_state::ext_ws;
            } else if (c == ';') {
                cs_ = chunk_state::ext;
            } else if (c == '\r') {
                cs_ = chunk_state::size_lf;
            } else {
                return fail();
            }
            break;
        case chunk_state::ext_ws:
            if (c == ';')
                cs_ = chunk_state::ext;
            else if (c == '\r')
                cs_ = chunk_state::size_lf;
            else if (c != ' ' && c != '\t')
                return fail();
            break;
        case chunk_state::ext:
            // Extensions are ignored; they may hold no control byte but tab.
            if (c == '\r')
                cs_ = chunk_state::size_lf;
            else if (is_ctl(c) && c != '\t')
                return fail();
            break;
        case chunk_state::size_lf:
            if (c != '\n')
                return fail();
            // A chunk of size 0 is the last, and has no data or CRLF of its own.
            cs_ = remaining_ == 0 ? chunk_state::trailer_start : chunk_state::data;
            digits_ = 0;
            line_bytes_ = 0;
            // Skips the bounds below, which would count this byte as part of the trailer now that
            // the state has moved on.
            continue;
        case chunk_state::data_cr:
            if (c != '\r')
                return fail();
            cs_ = chunk_state::data_lf;
            continue;
        case chunk_state::data_lf:
            if (c != '\n')
                return fail();
            cs_ = chunk_state::size;
            continue;
        case chunk_state::trailer_start:
            if (c == '\r') {
                cs_ = chunk_state::last_lf;
                continue;
            }
            // A line may not start with a blank, which would continue the one before.
            if (c == '\n' || c == ' ' || c == '\t')
                return fail();
            cs_ = chunk_state::trailer;
            break;
        case chunk_state::trailer:
            if (c == '\r')
                cs_ = chunk_state::trailer_lf;
            else if (c == '\n')
                return fail();
            break;
        case chunk_state::trailer_lf:
            if (c != '\n')
                return fail();
            cs_ = chunk_state::trailer_start;
            break;
        case chunk_state::last_lf:
            if (c != '\n')
                return fail();
            status_ = status::done;
            // Bytes after the final LF are left to the caller.
            return i;
        case chunk_state::data:
            break;
        }
        // Bound the size line and the trailer section.
        if (cs_ == chunk_state::size || cs_ == chunk_state::ext_ws || cs_ == chunk_state::ext ||
            cs_ == chunk_state::size_lf) {
            // Counted for each size line, up to its CR: "5\r\n" counts 2. The trailer's count runs
            // on over all its lines.
            if (++line_bytes_ > max_chunk_line_bytes)
                return fail();
        } else if (++trailer_bytes_ > max_trailer_bytes) {
            return fail();
        }
    }
    return i;
}

} // namespace http
