#include "http/protocol/response.hpp"

#include "http/protocol/chars.hpp"

#include <algorithm>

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

void print(response& w, std::string_view format, std::initializer_list<std::string_view> args) {
    // The text is put together at the end of the body, where a write would copy it to; it stays there
    // when it fits the buffer, as a write of it would, and otherwise is taken back and written.
    std::string& text = w.body_;
    const std::size_t start = text.size();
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
    const std::size_t n = text.size() - start;
    if (n <= response_buffer_size - w.buffered_) {
        w.buffered_ += n;
        return;
    }
    thread_local std::string spill;
    spill.assign(text, start, n);
    text.resize(start);
    w.write(spill);
}

} // namespace http
