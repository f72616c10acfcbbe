#include "http/response.hpp"

#include "http/chars.hpp"
#include "http/date.hpp"
#include "http/sniff.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace http {
namespace {

// Chunk sizes: lower-case hexadecimal without leading zeros.
void append_hex(std::string& out, std::uint64_t n) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, n, 16);
    out.append(buf, r.ptr);
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

} // namespace

void response::set_header(std::string_view name, std::string_view value) {
    for (auto& [n, v] : headers_)
        if (iequals(n, name)) {
            v.assign(value);
            return;
        }
    headers_.emplace_back(name, value);
}

std::string_view response::header(std::string_view name) const {
    for (const auto& [n, v] : headers_)
        if (iequals(n, name))
            return v;
    return {};
}

bool response::has_header(std::string_view name) const {
    return std::any_of(headers_.begin(), headers_.end(), [name](const auto& h) { return iequals(h.first, name); });
}

void response::write(std::string_view p) {
    // A write that overflows the buffer first fills it and sends it on, or, when the buffer is
    // empty, is sent on whole.
    while (p.size() > response_buffer_size - buffered_) {
        if (buffered_ == 0) {
            body_.append(p);
            pieces_.push_back(static_cast<std::uint32_t>(p.size()));
            return;
        }
        const std::size_t n = response_buffer_size - buffered_;
        body_.append(p.substr(0, n));
        pieces_.push_back(static_cast<std::uint32_t>(response_buffer_size));
        buffered_ = 0;
        p.remove_prefix(n);
    }
    body_.append(p);
    buffered_ += p.size();
}

void response::finish() {
    if (!pieces_.empty() && buffered_ > 0)
        pieces_.push_back(static_cast<std::uint32_t>(buffered_));
    buffered_ = 0;
}

void response::reset() {
    status_ = 200;
    headers_.clear();
    body_.clear();
    buffered_ = 0;
    pieces_.clear();
}

void print(response& w, std::string_view format, std::initializer_list<std::string_view> args) {
    thread_local std::string text;
    text.clear();
    const std::string_view* arg = args.begin();
    for (;;) {
        const std::size_t pct = format.find('%');
        if (pct == std::string_view::npos || pct + 1 == format.size()) {
            text.append(format);
            break;
        }
        text.append(format.substr(0, pct));
        const char verb = format[pct + 1];
        if (verb == 's' && arg != args.end())
            text.append(*arg++);
        else if (verb == '%')
            text.push_back('%');
        else
            text.append(format.substr(pct, 2));
        format.remove_prefix(pct + 2);
    }
    w.write(text);
}

std::string_view reason_phrase(int code) {
    switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "";
    }
}

reply_plan plan_reply(const response& w, const reply_context& ctx) {
    reply_plan plan;
    // A body that fit the buffer has a known length once the responder returned (an empty one too,
    // except on HEAD, whose body is never sent). A length the responder set itself counts as well.
    std::uint64_t set_length = 0;
    const std::string_view cl = w.header("Content-Length");
    const bool has_set_length = !cl.empty() && std::from_chars(cl.data(), cl.data() + cl.size(), set_length).ec == std::errc{};
    plan.length_known = has_set_length || (!w.sent_early() && (!ctx.head || !w.body().empty()));

    // HTTP/1.0 keeps the connection only on request, and only when the reply's end is known.
    if (ctx.keep_alive_10 && (ctx.head || plan.length_known)) {
        plan.keep_alive = !w.has_header("Connection");
    } else if (!ctx.http11 || ctx.wants_close) {
        plan.close = true;
    }
    if (w.header("Connection") == "close")
        plan.close = true;
    return plan;
}

void compose_reply(std::string& out, const response& w, const reply_context& ctx, reply_plan& plan) {
    const std::string_view body = w.body();
    const bool own_length = w.has_header("Content-Length");
    std::string_view connection = plan.keep_alive ? "keep-alive" : "";
    bool drop_own_connection = false;
    if (plan.limit_hit) {
        drop_own_connection = true;
        connection = "close";
    }

    // A body that went out before it was complete is chunked on HTTP/1.1; HTTP/1.0 has no chunks,
    // so the end of such a body is the end of the connection.
    bool chunked = false;
    if (!ctx.head && !plan.length_known) {
        if (ctx.http11)
            chunked = true;
        else
            plan.close = true;
    }
    if (plan.close && !drop_own_connection && !has_token(w.header("Connection"), "close")) {
        drop_own_connection = true;
        if (ctx.http11)
            connection = "close";
    }

    std::string_view content_type;
    if (!w.has_header("Content-Type")) {
        const std::string_view first = w.sent_early() ? body.substr(0, w.pieces().front()) : body;
        if (!first.empty())
            content_type = sniff_content_type(first);
    }

    // The head is put together in a local buffer and appended in one piece: the fixed headers take
    // well under its size, and the response's own headers, when there are any, go straight to `out`.
    char buf[384];
    char* p = buf;
    const auto put = [&p](std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    };
    put(ctx.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    p = std::to_chars(p, p + 8, w.status()).ptr;
    *p++ = ' ';
    put(reason_phrase(w.status()));
    put("\r\n");

    // The response's own headers in name order, then those of the framing.
    const auto& own = w.headers();
    if (!own.empty()) {
        out.append(buf, p);
        p = buf;
        thread_local std::vector<const std::pair<std::string, std::string>*> sorted;
        sorted.clear();
        for (const auto& h : own)
            if (!(drop_own_connection && iequals(h.first, "Connection")))
                sorted.push_back(&h);
        std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
        for (const auto* h : sorted)
            append_header(out, h->first, h->second);
    }
    put("Date: ");
    put(current_date());
    put("\r\n");
    if (plan.length_known && !own_length) {
        put("Content-Length: ");
        p = std::to_chars(p, p + 24, body.size()).ptr;
        put("\r\n");
    }
    if (!content_type.empty()) {
        put("Content-Type: ");
        put(content_type);
        put("\r\n");
    }
    if (!connection.empty()) {
        put("Connection: ");
        put(connection);
        put("\r\n");
    }
    if (chunked)
        put("Transfer-Encoding: chunked\r\n");
    put("\r\n");
    out.append(buf, p);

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

} // namespace http
