#include "http/loop/error.hpp"

#include <cctype>
#include <cstring>

namespace http {

std::string describe(int errnum) {
    char buf[256];
    // The GNU strerror_r returns the message, which may or may not live in `buf`.
    std::string text = strerror_r(errnum, buf, sizeof buf);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string failure::text() const { return std::string(call) + ": " + describe(errnum); }

} // namespace http
