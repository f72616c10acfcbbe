#include "http/loop/accept.hpp"

#include "http/loop/error.hpp"

#include <algorithm>

namespace http {

using namespace std::chrono_literals;

std::string accept_error_text(std::string_view listener_address, int errnum) {
    return accept_error_text(listener_address, failure{"accept4", errnum});
}

std::string accept_error_text(std::string_view listener_address, const failure& f) {
    std::string text = "accept tcp ";
    text.append(listener_address);
    text.append(": ");
    text.append(f.text());
    return text;
}

std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds previous) {
    if (previous == 0ms)
        return 5ms;
    return std::min(previous * 2, std::chrono::milliseconds(1s));
}

std::string format_delay(std::chrono::milliseconds d) {
    if (d >= 1s && d % 1s == 0ms)
        return std::to_string(d / 1s) + "s";
    return std::to_string(d.count()) + "ms";
}

} // namespace http
