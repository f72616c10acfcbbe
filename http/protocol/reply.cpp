#include "http/protocol/reply.hpp"

#include "http/protocol/date.hpp"
#include "http/protocol/sniff.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <vector>

namespace http {
namespace {

// Chunk sizes: lower-case hexadecimal without leading zeros.
void append_hex(std::string& out, std::uint64_t n) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, n, 16);
    out.append(buf, r.ptr);
}

// Puts a reply head together in a local buffer and appends it to the output in large pieces: the
// fixed headers of a reply take well under its size.
class head_writer {
public:
    explicit head_writer(std::string& out) : out_(out) {}
    head_writer(const head_writer&) = delete;
    head_writer& operator=(const head_writer&) = delete;

    // Inlined, so that the copy of a piece of known size is a few moves rather than a call.
    [[gnu::always_inline]] void put(std::string_view s) {
        if (s.size() > static_cast<std::size_t>(std::end(buf_) - p_)) [[unlikely]] {
            flush();
            if (s.size() > sizeof buf_) {
                out_.append(s);
                return;
            }
        }
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
    }

    void number(std::uint64_t n) {
        char digits[20];
        put({digits, std::to_chars(digits, std::end(digits), n).ptr});
    }

    [[gnu::always_inline]] void header(std::string_view name, std::string_view value) {
        put(name);
        put(": ");
        put(value);
        put("\r\n");
    }

    // The code, its reason phrase and, for the layer's rejections, ": " and a reason text.
    void status_text(int code, std::string_view reason_text) {
        number(static_cast<std::uint64_t>(code));
        put(" ");
        put(reason_phrase(code));
        if (!reason_text.empty()) {
            put(": ");
            put(reason_text);
        }
    }

    void status_line(bool http11, int code, std::string_view reason_text = {}) {
        if (code == 200 && http11 && reason_text.empty()) {
            put("HTTP/1.1 200 OK\r\n"); // nearly every reply's
            return;
        }
        put(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
        status_text(code, reason_text);
        put("\r\n");
    }

    // Appends what is held to the output.
    void flush() {
        out_.append(buf_, static_cast<std::size_t>(p_ - buf_));
        p_ = buf_;
    }

private:
    std::string& out_;
    char buf_[384];
    char* p_ = buf_;
};

// The reply nearly every request gets: 200 on HTTP/1.1, the connection kept, no header of the
// responder's own and a body that fit the response buffer. Its head has a bounded size, so it is
// written without a check per piece, and the pieces of fixed size are copied as a few moves.
void compose_plain_reply(std::string& out, std::string_view body) {
    constexpr std::string_view start = "HTTP/1.1 200 OK\r\nDate: ", length = "\r\nContent-Length: ",
                               type = "\r\nContent-Type: ", end = "\r\n\r\n";
    char head[start.size() + imf_fixdate_size + length.size() + 20 + type.size() + sniff_type_max +
              end.size()];
    char* p = head;
    const auto put = [&p](std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    };
    put(start);
    std::memcpy(p, current_date().data(), imf_fixdate_size);
    p += imf_fixdate_size;
    put(length);
    p = std::to_chars(p, p + 20, body.size()).ptr;
    if (!body.empty()) {
        put(type);
        const std::string_view content_type = sniff_content_type(body);
        std::memcpy(p, content_type.data(), content_type.size());
        p += content_type.size();
    }
    put(end);
    out.append(head, static_cast<std::size_t>(p - head));
    out.append(body);
}

} // namespace

std::string_view reason_phrase(int code) {
    switch (code) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 417:
        return "Expectation Failed";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "";
    }
}

bool length_known(const response& w, const reply_context& ctx) {
    return w.has_header("Content-Length") || (!w.sent_early() && (!ctx.head || !w.body().empty()));
}

fate fate_of(const response& w, const reply_context& ctx) {
    if (w.closes_connection() || w.has_header("Connection"))
        return fate::close;
    // A body of unknown length on HTTP/1.0 ends with the connection.
    if (ctx.keep_alive_10 && (ctx.head || length_known(w, ctx)))
        return fate::keep;
    return !ctx.http11 || ctx.wants_close ? fate::close : fate::keep;
}

namespace {

// Any reply: the response's own headers, a status of any kind, any framing and Connection header.
void compose_any_reply(std::string& out, const response& w, const reply_context& ctx, fate f) {
    const std::string_view body = w.body();
    const bool known = length_known(w, ctx);
    // A body that went out before it was complete is chunked on HTTP/1.1; HTTP/1.0 has no chunks, so
    // the end of such a body is the end of the connection.
    const bool chunked = !ctx.head && !known && ctx.http11;

    // The Connection header says what becomes of the connection: HTTP/1.1 names a close, HTTP/1.0 names
    // a keep; a request-body limit is named on either. The layer's own closing answers name it first;
    // a responder's own Connection header stands in its place.
    std::string_view connection;
    if (w.closes_connection() || w.has_header("Connection"))
        connection = "";
    else if (f == fate::keep)
        connection = ctx.http11 ? "" : "keep-alive";
    else if (ctx.http11 || f == fate::close_body)
        connection = "close";

    std::string_view content_type;
    if (!w.has_header("Content-Type")) {
        const std::string_view first = w.sent_early() ? body.substr(0, w.pieces().front()) : body;
        if (!first.empty())
            content_type = sniff_content_type(first);
    }

    head_writer h(out);
    h.status_line(ctx.http11, w.status());
    if (w.closes_connection())
        h.header("Connection", "close");
    // The response's own headers in name order, then those of the framing.
    const auto& own = w.headers();
    if (!own.empty()) {
        thread_local std::vector<const std::pair<std::string, std::string>*> sorted;
        sorted.clear();
        for (const auto& header : own)
            sorted.push_back(&header);
        std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
        for (const auto* header : sorted)
            h.header(header->first, header->second);
    }
    h.header("Date", current_date());
    if (known && !w.has_header("Content-Length")) {
        h.put("Content-Length: ");
        h.number(body.size());
        h.put("\r\n");
    }
    if (!content_type.empty())
        h.header("Content-Type", content_type);
    if (!connection.empty())
        h.header("Connection", connection);
    if (chunked)
        h.put("Transfer-Encoding: chunked\r\n");
    h.put("\r\n");
    h.flush();

    if (ctx.head)
        return;
    if (!chunked) {
        out.append(body);
        return;
    }
    // One chunk per piece: size in lower-case hex, CRLF, the bytes, CRLF; then the last chunk.
    std::size_t at = 0;
    for (const std::uint32_t n : w.pieces()) {
        append_hex(out, n);
        out.append("\r\n");
        out.append(body.substr(at, n));
        out.append("\r\n");
        at += n;
    }
    out.append("0\r\n\r\n");
}

} // namespace

void compose_reply(std::string& out, const response& w, const reply_context& ctx, fate f) {
    if (f == fate::keep && ctx.http11 && !ctx.head && w.status() == 200 && w.headers().empty() &&
        !w.sent_early())
        compose_plain_reply(out, w.body());
    else
        compose_any_reply(out, w, ctx, f);
}

void compose_rejection(std::string& out, int code, std::string_view reason_text, std::string_view body) {
    head_writer h(out);
    h.status_line(true, code, reason_text);
    h.header("Content-Type", "text/plain; charset=utf-8");
    h.header("Connection", "close");
    h.put("\r\n");
    if (body.empty())
        h.status_text(code, reason_text);
    else
        h.put(body);
    h.flush();
}

} // namespace http
