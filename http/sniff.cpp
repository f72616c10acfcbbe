#include "http/sniff.hpp"

namespace http {
namespace {

// Bytes that mark a body as binary: controls other than tab, line feed, form feed, carriage return
// and escape.
constexpr bool binary_byte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

} // namespace

std::string_view sniff_content_type(std::string_view body) {
    if (body.size() > sniff_len)
        body = body.substr(0, sniff_len);
    // Embedded OpenType font: any 34 bytes, then "LP".
    if (body.size() >= 36 && body[34] == 'L' && body[35] == 'P')
        return "application/vnd.ms-fontobject";
    for (const char c : body)
        if (binary_byte(static_cast<unsigned char>(c)))
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

} // namespace http
