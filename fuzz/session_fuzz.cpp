// Fuzzes a whole connection's session: a stream of requests goes in, in pieces that split anywhere,
// driven the way http/loop/connection.cpp drives it (input_space and commit, advance under an output
// cap, the output erased as sends complete, partial sends, input held while a send is under way, the
// session given back when idle and taken again, the end of input), with the greeting responder. What
// comes out is read as a client reads it and checked:
//
//  - every reply is a well-formed HTTP/1.x response whose framing (Content-Length, chunks, or the end
//    of the connection) holds exactly its body, with the version of its request, and the greeting,
//    redirect, OPTIONS * or rejection its request calls for;
//  - replies to HEAD carry no body;
//  - a reply that says the connection closes is the last, and after it the session waits for nothing
//    but the rest of its request's body, which it reads and drops; a session that ends while its peer
//    is still there has said so in its last reply; once the peer has ended its side, the session
//    never asks to read;
//  - every request the stream holds is answered, in order, until a reply closes the connection;
//  - the stream fed whole and fed in pieces gives the same replies (Date aside), the same end and the
//    same number of semicolon warnings.
//
// The one rule that depends on what has arrived so far is the loop's, not the session's: a connection
// holding a partial head while memory is short has it refused (session::refuse_head). A split run may
// do that; it is then checked on its own terms: the replies before the refusal are those of the whole
// run, and a 431 rejection ends the connection.
//
// Input: one byte of flags, one byte n, n bytes of schedule, then the stream. In the stream, 0xFF 0xFF
// stands for one 0xFF byte and 0xFF c k for byte c repeated (k + 1) * 64 times, or for k from 0xE0 to
// 0xE3 (k - 0xDF) * 262144 times, so that bodies past the drain limit and heads past the head limit fit
// in a short input. Long runs take most of the time of a run: few values of k make them, and none next
// to 0xFF, which mutations make often. The flags say
// how the peer ends (end of stream, failed read, never), whether memory is short, the output cap, and
// whether a partial head may be refused. The schedule bytes, in turn and over again, say what happens
// next in the split run: bytes arrive (low two bits 0 or 1, the rest the size), a send completes in
// whole or in part (2), or (3) memory runs short or is there again, a read finds nothing, a partial
// head is fitted to its bytes or refused.
// What cannot happen at that point gives way to what can. The whole run reads everything at once and
// completes every send at once.
#include "http/protocol/body.hpp"
#include "http/protocol/chars.hpp"
#include "http/protocol/date.hpp"
#include "http/protocol/request_parser.hpp"
#include "http/protocol/session.hpp"

#include "tests/protocol/support.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using next = http::session::next;

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "session_fuzz: %s\n", why);
    std::abort();
}

void check(bool ok, const char* why) {
    if (!ok)
        fail(why);
}

constexpr std::size_t max_stream = (1u << 20) + (1u << 18); // a head past the limit, and more

// How the peer and the loop behave, from the first byte of the input.
struct config {
    std::size_t cap = http::max_pending_output; // output cap handed to advance
    bool short_of_memory = false;               // at first: tight input space, shrink and pause while sending
    enum class ending { eof, failure, none } end = ending::eof;
    bool refuse = false; // the split run may refuse a partial head, as the loop does short of memory
};

config config_of(std::uint8_t flags) {
    config c;
    static constexpr std::size_t caps[] = {http::max_pending_output, http::short_pending_output, 0, 100};
    c.cap = caps[flags & 3];
    c.short_of_memory = flags & 4;
    c.end = flags & 8 ? (flags & 16 ? config::ending::none : config::ending::failure) : config::ending::eof;
    c.refuse = flags & 32;
    return c;
}

// Into `out`, which keeps its storage from run to run: a megabyte allocated afresh is paid in page
// faults, which would take most of the time of a run.
void expand(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size() && out.size() < max_stream; ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c != 0xFF || i + 1 == in.size()) {
            out.push_back(static_cast<char>(c));
        } else if (static_cast<unsigned char>(in[i + 1]) == 0xFF || i + 2 == in.size()) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else {
            const auto k = static_cast<unsigned char>(in[i + 2]);
            const std::size_t n = k >= 0xE0 && k <= 0xE3 ? (k - 0xDFu) * 262144 : (k + 1u) * 64;
            out.append(std::min(n, max_stream - out.size()), in[i + 1]);
            i += 2;
        }
    }
}

// What a client expects of the requests in the stream, read the way a server that keeps the
// connection must read them: head, body by its framing, then the next head.
struct expected {
    http::parse_status st;
    bool head = false;         // a HEAD request
    bool http11 = true;        // at least HTTP/1.1
    bool options_star = false; // OPTIONS *
    bool star = false;         // a "*" target
    bool connect = false;
    bool body_done = false; // the request's body ends within the stream
    std::string path;       // decoded
};

std::vector<expected> requests_in(std::string_view in) {
    // The parser writes to the head it reads.
    static std::string stream;
    stream.assign(in);
    std::vector<expected> reqs;
    http::request_parser p;
    std::size_t pos = 0;
    bool after_post = false;
    for (;;) {
        // A kept connection takes up the next request once four bytes of it are in.
        if (stream.size() - pos < (reqs.empty() ? 1u : 4u))
            break;
        // Up to four line ends after a POST body are skipped.
        if (after_post)
            for (int n = 0; n < 4 && (stream[pos] == '\r' || stream[pos] == '\n'); ++n)
                ++pos;
        if (pos == stream.size())
            break;
        p.reset();
        expected e;
        e.st = p.parse(stream.data() + pos, stream.size() - pos);
        if (e.st != http::parse_status::done && e.st != http::parse_status::expectation_failed) {
            reqs.push_back(e);
            break;
        }
        const http::request& r = p.get();
        e.head = r.method == "HEAD";
        e.http11 = r.at_least_11();
        e.star = r.target == "*";
        e.options_star = e.star && r.method == "OPTIONS";
        e.connect = r.method == "CONNECT";
        e.path = r.path;
        after_post = r.method == "POST";
        pos += p.head_size();
        http::body_reader body;
        body.start(p.framing(), p.content_length());
        pos += body.read(std::string_view(stream).substr(pos), UINT64_MAX);
        e.body_done = body.state() == http::body_reader::status::done;
        reqs.push_back(e);
        if (!e.body_done)
            break;
    }
    return reqs;
}

// One run of a connection over the stream.
struct outcome {
    std::string& wire;                          // every byte written, in order
    bool ended = false;                         // the session said the connection ends
    bool input_over = false;                    // the peer's end (or a failed read) was handed to the session
    std::size_t refused_at = std::string::npos; // where the wire stood when a partial head was refused
    unsigned warnings = 0;
};

// The connection's side of the session: connection::serve, commit_input, copy_input, ended, sent and
// refuse_head, with the loop's pool of sessions.
class driver {
public:
    // `wire` keeps its storage from run to run.
    driver(const config& c, std::string_view stream, std::string& wire)
        : cfg_(c), stream_(stream), out_{wire} {
        wire.clear();
    }

    outcome whole() {
        if (!stream_.empty()) {
            take();
            // As the ring delivers bytes read into a buffer of its own: all of them, then one serve.
            while (at_ < stream_.size()) {
                const std::span<char> space = s_->input_space(short_);
                const std::size_t n = std::min(space.size(), stream_.size() - at_);
                std::memcpy(space.data(), stream_.data() + at_, n);
                at_ += n;
                s_->commit(n);
            }
            hold_or_serve();
        }
        while (step(stream_.size())) {
        }
        return finish();
    }

    outcome split(std::span<const std::uint8_t> schedule) {
        const std::size_t min_piece = stream_.size() / 4096 + 1;
        bool special = false; // the last event was one that need not make progress
        for (std::size_t i = 0; i < 200'000; ++i) {
            const std::uint8_t e = schedule.empty() ? 0x2c : schedule[i % schedule.size()];
            const unsigned kind = e & 3, arg = e >> 2;
            const bool was_special = std::exchange(special, false);
            if (kind <= 1 && receiving_ && (sending_ || !out_.ended)) {
                if (at_ < stream_.size()) {
                    read(std::max<std::size_t>(min_piece, kind == 0 ? arg + 1 : (arg + 1) * 256));
                    continue;
                }
                if (!eof_given_ && cfg_.end != config::ending::none) {
                    ended();
                    continue;
                }
            }
            if (kind == 2 && sending_) {
                sent(arg == 0 ? in_flight_
                              : std::min(in_flight_, std::max<std::size_t>(arg * 23, in_flight_ / 16)));
                continue;
            }
            if (kind == 3 && !was_special && (arg & 4)) {
                // Memory runs short, or is there again: the replies stay the same.
                special = true;
                short_ = !short_;
                continue;
            }
            if (kind == 3 && !was_special && s_ && !sending_ && !out_.ended) {
                special = true;
                if ((arg & 1) && cfg_.refuse && s_->partial_head() > 0) {
                    refuse_head();
                    continue;
                }
                if (arg & 2) {
                    // A read that found nothing.
                    s_->commit(0);
                    hold_or_serve();
                    continue;
                }
                if (short_ && s_->partial_head() > 0 && shrinks_ < max_shrinks) {
                    // A partial head waiting for memory is fitted to its bytes.
                    ++shrinks_;
                    s_->shrink();
                    continue;
                }
            }
            if (!step(std::max<std::size_t>(min_piece, 4096)))
                break;
        }
        while (step(stream_.size())) {
        }
        return finish();
    }

private:
    // Whatever can happen next, if anything can: a send completes, bytes arrive, the peer ends.
    bool step(std::size_t piece) {
        if (sending_)
            sent(in_flight_);
        else if (out_.ended)
            return false;
        else if (receiving_ && at_ < stream_.size())
            read(piece);
        else if (!eof_given_ && cfg_.end != config::ending::none)
            ended();
        else
            return false;
        return true;
    }

    outcome finish() {
        out_.input_over = eof_given_;
        return out_;
    }

    void take() {
        if (s_)
            return;
        // The pool hands out the session least recently given back.
        s_ = &pool_[next_];
        next_ ^= 1;
        s_->start(memory_);
        end_ = next::read;
    }

    void give_back() {
        s_->trim();
        s_ = nullptr;
    }

    void read(std::size_t piece) {
        take();
        const std::span<char> space = s_->input_space(short_);
        check(space.size() >= 4096, "input_space gives less than 4096 bytes");
        const std::size_t n = std::min({space.size(), piece, stream_.size() - at_});
        std::memcpy(space.data(), stream_.data() + at_, n);
        at_ += n;
        s_->commit(n);
        hold_or_serve();
    }

    void ended() {
        take();
        s_->end_of_input(cfg_.end == config::ending::failure);
        eof_given_ = true;
        if (!sending_)
            serve();
    }

    void sent(std::size_t n) {
        sending_ = false;
        std::string& out = s_->output();
        out_.wire.append(out, 0, n);
        out.erase(0, n);
        serve();
    }

    void refuse_head() {
        out_.refused_at = out_.wire.size();
        s_->refuse_head();
        serve();
    }

    void hold_or_serve() {
        if (!sending_) {
            serve();
        } else if (receiving_ && short_) {
            if (shrinks_ < max_shrinks) {
                ++shrinks_;
                s_->shrink();
            }
            receiving_ = false;
        } else if (receiving_ && s_->buffered() > 64 * 1024) {
            receiving_ = false;
        }
    }

    void serve() {
        for (;;) {
            if (end_ == next::read) {
                end_ = s_->advance(short_ ? http::short_pending_output : cfg_.cap);
                out_.warnings += s_->take_semicolon_warnings();
                check(!(eof_given_ && end_ == next::read),
                      "the peer has ended, and the session asks to read");
            }
            const std::string& out = s_->output();
            if (!out.empty()) {
                sending_ = true;
                in_flight_ = out.size();
                if (end_ == next::end)
                    out_.ended = true;
                return;
            }
            switch (end_) {
            case next::read:
                if (s_->idle()) {
                    memory_ = s_->memory();
                    give_back();
                }
                receiving_ = true;
                return;
            case next::write:
                end_ = next::read;
                continue;
            case next::end:
                out_.ended = true;
                give_back();
                return;
            }
        }
    }

    // Each shrink copies what the session holds: a run shrinks a few times, as the loop, once it has let
    // a head out of its wait for memory, lets it read on.
    static constexpr unsigned max_shrinks = 8;

    const config& cfg_;
    std::string_view stream_;
    unsigned shrinks_ = 0;
    bool short_ = cfg_.short_of_memory; // the loop is short of memory
    std::size_t at_ = 0;
    http::session pool_[2] = {http::session(test::greeting_routes()), http::session(test::greeting_routes())};
    unsigned next_ = 0;
    http::session* s_ = nullptr;
    http::connection_memory memory_;
    next end_ = next::read;
    bool sending_ = false;
    bool receiving_ = true;
    bool eof_given_ = false;
    std::size_t in_flight_ = 0;
    outcome out_;
};

std::string whole_wire, split_wire;

// One reply as a client reads it.
struct reply {
    int code = 0;
    bool http11 = true;
    bool closes = false;    // says the connection ends after it
    bool rejection = false; // the layer's own: no Date, the body up to the close
    bool chunked = false;
    std::string head;      // status line and header lines as written, the Date value blanked
    std::string_view wire; // the body as written, framing and all: a view of the wire
    std::string decoded;   // a chunked body's data

    std::string_view body() const { return chunked ? std::string_view(decoded) : wire; }
};

std::string_view header(const std::vector<std::pair<std::string_view, std::string_view>>& hs,
                        std::string_view name) {
    for (const auto& [n, v] : hs)
        if (n == name)
            return v;
    return {};
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Reads the chunks of a body at the front of `in`: size in lower-case hex without leading zeros, CRLF,
// data, CRLF, and the last chunk "0" CRLF CRLF. Returns the bytes they take, or 0 if malformed.
std::size_t read_chunks(std::string_view in, std::string& body) {
    std::size_t at = 0;
    for (;;) {
        std::size_t end = at;
        while (end < in.size() && is_lower_hex(in[end]))
            ++end;
        if (end == at || end - at > 16 || (in[at] == '0' && end - at > 1))
            return 0;
        std::uint64_t n = 0;
        std::from_chars(in.data() + at, in.data() + end, n, 16);
        if (in.substr(end, 2) != "\r\n")
            return 0;
        at = end + 2;
        if (n == 0)
            return in.substr(at, 2) == "\r\n" ? at + 2 : 0;
        if (in.size() - at < n + 2 || in.substr(at + n, 2) != "\r\n")
            return 0;
        body.append(in.substr(at, n));
        at += n + 2;
    }
}

// Reads every reply off the wire, each framed as its request calls for; `reqs` says which answer HEAD.
std::vector<reply> read_replies(std::string_view wire, const std::vector<expected>& reqs) {
    std::vector<reply> replies;
    while (!wire.empty()) {
        // A reply past the requests is checked by check_run; read as not answering HEAD.
        const bool answers_head = replies.size() < reqs.size() && reqs[replies.size()].head;
        reply r;
        const std::size_t head_end = wire.find("\r\n\r\n");
        check(head_end != std::string_view::npos, "a reply head without its end");
        std::string_view head = wire.substr(0, head_end + 2);
        std::string_view rest = wire.substr(head_end + 4);
        // Status line: version, three digits, the reason phrase of the code.
        const std::size_t eol = head.find("\r\n");
        const std::string_view status = head.substr(0, eol);
        check(status.size() >= 13 && (status.starts_with("HTTP/1.1 ") || status.starts_with("HTTP/1.0 ")) &&
                  status[12] == ' ',
              "a malformed status line");
        r.http11 = status[7] == '1';
        const auto [p, ec] = std::from_chars(status.data() + 9, status.data() + 12, r.code);
        check(ec == std::errc{} && p == status.data() + 12 && r.code >= 100, "a malformed status code");
        const std::string_view phrase = http::reason_phrase(r.code);
        const std::string_view reason = status.substr(13);
        check(!phrase.empty() && reason.starts_with(phrase) &&
                  (reason.size() == phrase.size() || reason.substr(phrase.size()).starts_with(": ")),
              "a status line without the reason phrase of its code");
        r.head.append(status).append("\r\n");
        // Header lines, each name once.
        std::vector<std::pair<std::string_view, std::string_view>> hs;
        for (head.remove_prefix(eol + 2); !head.empty();) {
            const std::size_t e = head.find("\r\n");
            const std::string_view line = head.substr(0, e);
            head.remove_prefix(e + 2);
            const std::size_t colon = line.find(": ");
            check(colon != std::string_view::npos && colon > 0, "a malformed header line");
            const std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
            for (const char c : name)
                check(http::is_token_char(c), "a header name with a byte outside a token");
            for (const char c : value)
                check(!http::is_ctl(c) || c == '\t', "a header value with a control byte");
            check(header(hs, name).data() == nullptr, "a header named twice");
            hs.emplace_back(name, value);
            if (name == "Date") {
                check(value.size() == http::imf_fixdate_size && value.ends_with(" GMT"), "a malformed Date");
                r.head.append("Date: D\r\n");
            } else {
                r.head.append(line).append("\r\n");
            }
        }
        r.head.append("\r\n");
        const std::string_view length = header(hs, "Content-Length"),
                               coding = header(hs, "Transfer-Encoding");
        const std::string_view connection = header(hs, "Connection");
        check(connection.data() == nullptr || connection == "close" || connection == "keep-alive",
              "a Connection header other than close or keep-alive");
        r.closes = connection == "close" || (!r.http11 && connection != "keep-alive");
        r.rejection = header(hs, "Date").data() == nullptr;
        check(coding.data() == nullptr || (coding == "chunked" && r.http11 && length.data() == nullptr),
              "a transfer coding other than chunked on HTTP/1.1 without a length");
        std::size_t taken = 0;
        if (r.rejection) {
            // Its body runs to the close.
            check(r.http11 && connection == "close" && length.data() == nullptr && coding.data() == nullptr,
                  "a reply without Date that is not a closing rejection");
            taken = rest.size();
        } else if (answers_head) {
            check(coding.data() == nullptr, "a chunked reply to HEAD");
        } else if (coding.data() != nullptr) {
            r.chunked = true;
            taken = read_chunks(rest, r.decoded);
            check(taken > 0, "malformed chunks");
        } else if (length.data() != nullptr) {
            std::uint64_t n = 0;
            const auto [q, lec] = std::from_chars(length.data(), length.data() + length.size(), n);
            check(lec == std::errc{} && q == length.data() + length.size() && length.size() <= 19,
                  "a malformed Content-Length");
            check(n <= rest.size(), "a body shorter than its Content-Length");
            taken = static_cast<std::size_t>(n);
        } else {
            // Up to the close: only a reply that says the connection closes may be framed so.
            check(r.closes, "a body without a length on a connection kept open");
            taken = rest.size();
        }
        r.wire = rest.substr(0, taken);
        wire = rest.substr(taken);
        replies.push_back(std::move(r));
    }
    return replies;
}

bool same(const reply& a, const reply& b) { return a.head == b.head && a.wire == b.wire; }

// "Hi there, I love " and the path without its "/", then "!".
bool is_greeting(std::string_view body, std::string_view path) {
    constexpr std::string_view front = "Hi there, I love ";
    return !path.empty() && body.size() == front.size() + path.size() && body.starts_with(front) &&
           body.substr(front.size(), path.size() - 1) == path.substr(1) && body.back() == '!';
}

int rejection_code(http::parse_status st) {
    switch (st) {
    case http::parse_status::head_too_large:
        return 431;
    case http::parse_status::unsupported_te:
        return 501;
    case http::parse_status::bad_version:
        return 505;
    default:
        return 400;
    }
}

// Checks the replies of one run against the requests they answer. `refused`: the last reply is the
// refusal of a partial head, answering no request of the stream.
void check_run(const outcome& o, const std::vector<reply>& replies, const std::vector<expected>& reqs,
               const config& cfg, bool refused) {
    check(replies.size() <= reqs.size() + (refused ? 1 : 0), "a reply that answers no request");
    for (std::size_t k = 0; k < replies.size(); ++k) {
        const reply& r = replies[k];
        const bool last = k + 1 == replies.size();
        if (r.closes) {
            check(last, "a reply after one that says the connection closes");
            // After it the session may still read and drop what is left of its request's body; it
            // waits for nothing else.
            if (!o.ended)
                check(!o.input_over && !refused && k < reqs.size() && !reqs[k].body_done,
                      "a session that has sent its closing reply waits for nothing");
        }
        if (refused && last) {
            check(r.rejection && r.code == 431 && r.body() == "431 Request Header Fields Too Large",
                  "a refused head not answered 431");
            continue;
        }
        const expected& q = reqs[k];
        const bool rejected =
            q.st != http::parse_status::done && q.st != http::parse_status::expectation_failed;
        check(r.rejection == rejected, "a rejection where the request was served, or the reverse");
        if (rejected) {
            check(r.code == rejection_code(q.st), "a rejection with the wrong code");
            continue;
        }
        check(r.http11 == q.http11, "a reply in another version than its request");
        if (q.head)
            check(r.wire.empty(), "a reply to HEAD with a body");
        if (q.st == http::parse_status::expectation_failed) {
            check(r.code == 417 && r.closes, "an unmet expectation not answered 417 with a close");
        } else if (q.options_star) {
            check(r.code == 200 && r.wire.empty() &&
                      r.head.find("\r\nContent-Length: 0\r\n") != std::string::npos,
                  "OPTIONS * not answered 200 with an empty body");
        } else if (q.star) {
            check(r.code == 400, "a * target other than OPTIONS not answered 400");
        } else if (r.code == 200) {
            check(q.head || is_greeting(r.body(), q.path), "a greeting of another path");
        } else if (r.code == 301) {
            check(r.head.find("\r\nLocation: ") != std::string::npos, "a redirect without Location");
        } else {
            check(r.code == 404 && q.connect, "an unexpected status");
        }
    }
    // The session ends while its peer is there only after saying so.
    if (o.ended && !o.input_over)
        check(!replies.empty() && replies.back().closes, "the session ended without saying so");
    if (refused)
        return;
    // Every request is answered until a reply closes the connection. When the peer's stream ended,
    // what remains unanswered is at most a head cut short by a failed read.
    if (o.ended && o.input_over && (replies.empty() || !replies.back().closes)) {
        std::size_t answerable = reqs.size();
        if (cfg.end == config::ending::failure && !reqs.empty() &&
            reqs.back().st == http::parse_status::need_more)
            --answerable;
        check(replies.size() == answerable, "a request left unanswered");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const config cfg = config_of(data[0]);
    const std::size_t n = std::min<std::size_t>(data[1], size - 2);
    const std::span<const std::uint8_t> schedule(data + 2, n);
    static std::string stream;
    expand({reinterpret_cast<const char*>(data + 2 + n), size - 2 - n}, stream);
    const std::vector<expected> reqs = requests_in(stream);

    const outcome whole = driver(cfg, stream, whole_wire).whole();
    const std::vector<reply> whole_replies = read_replies(whole.wire, reqs);
    check_run(whole, whole_replies, reqs, cfg, false);

    const outcome split = driver(cfg, stream, split_wire).split(schedule);
    const bool refused = split.refused_at != std::string::npos;
    const std::vector<reply> split_replies = read_replies(split.wire, reqs);
    check_run(split, split_replies, reqs, cfg, refused);

    if (!refused) {
        check(split.ended == whole.ended, "split and whole end differently");
        check(split.warnings == whole.warnings, "split and whole count different semicolon warnings");
        check(split_replies.size() == whole_replies.size(), "split and whole give different replies");
        for (std::size_t k = 0; k < split_replies.size(); ++k)
            check(same(split_replies[k], whole_replies[k]), "split and whole give different replies");
    } else {
        // The replies before the refusal are the whole run's.
        check(split.ended, "a refused head does not end the connection");
        check(split_replies.size() - 1 <= whole_replies.size(), "more replies before a refusal than in all");
        for (std::size_t k = 0; k + 1 < split_replies.size(); ++k)
            check(same(split_replies[k], whole_replies[k]),
                  "replies before a refusal differ from the whole run's");
    }
    return 0;
}
