#include "http/protocol/response.hpp"

#include "http/protocol/chars.hpp"

#include <algorithm>
#include <functional>

namespace http {

void response::set_header(std::string_view name, std::string_view value) {
    for (auto& [n, v] : headers_)
        if (iequals(n, name)) {
            v.assign(value);
            return;
        }
    headers_.emplace_back(name, value);
}

bool response::has_own_header(std::string_view name) const {
    return std::any_of(headers_.begin(), headers_.end(),
                       [name](const auto& h) { return iequals(h.first, name); });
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

namespace {

// Appends `format` with each "%s" replaced by the next of `args`, "%%" by "%".
[[gnu::always_inline]] inline void append_formatted(std::string& out, std::string_view format,
                                                    std::initializer_list<std::string_view> args) {
    const std::string_view* arg = args.begin();
    for (;;) {
        const std::size_t pct = format.find('%');
        if (pct == std::string_view::npos || pct + 1 == format.size()) {
            out.append(format);
            return;
        }
        out.append(format.substr(0, pct));
        const char verb = format[pct + 1];
        if (verb == 's' && arg != args.end())
            out.append(*arg++);
        else if (verb == '%')
            out.push_back('%');
        else
            out.append(format.substr(pct, 2));
        format.remove_prefix(pct + 2);
    }
}

} // namespace

void print(response& w, std::string_view format, std::initializer_list<std::string_view> args) {
    std::string& body = w.body_;
    // A text made of the body's own bytes is put together aside, since the body moves as it grows.
    const auto in_body = [&body](std::string_view s) {
        return !s.empty() && std::less_equal<const char*>()(body.data(), s.data()) &&
               std::less<const char*>()(s.data(), body.data() + body.size());
    };
    bool aside = false;
    if (!body.empty()) {
        aside = in_body(format);
        for (const std::string_view a : args)
            aside = aside || in_body(a);
    }
    if (aside) {
        thread_local std::string text;
        text.clear();
        append_formatted(text, format, args);
        w.write(text);
        return;
    }
    // Otherwise it is put together at the end of the body, where a write would copy it to; it stays
    // there when it fits the buffer, as a write of it would, and is taken back and written when not.
    const std::size_t start = body.size();
    append_formatted(body, format, args);
    const std::size_t n = body.size() - start;
    if (n <= response_buffer_size - w.buffered_) {
        w.buffered_ += n;
        return;
    }
    thread_local std::string spill;
    spill.assign(body, start, n);
    body.resize(start);
    w.write(spill);
}

} // namespace http
