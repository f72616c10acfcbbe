#include "http/protocol/sniff.hpp"

#include "http/protocol/chars.hpp"

#include <array>

namespace http {
namespace {

// Bytes that mark a body as binary: controls other than tab, line feed, form feed, carriage return
// and escape.
constexpr std::array<bool, 256> binary_bytes = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != 0x1B;
    return t;
}();

constexpr std::string_view font = "application/vnd.ms-fontobject", binary = "application/octet-stream",
                           text = "text/plain; charset=utf-8";
static_assert(font.size() <= sniff_type_max && binary.size() <= sniff_type_max &&
              text.size() <= sniff_type_max);

} // namespace

std::string_view sniff_content_type(std::string_view body) {
    if (body.size() > sniff_len)
        body = body.substr(0, sniff_len);
    // Embedded OpenType font: any 34 bytes, then "LP".
    if (body.size() >= 36 && body[34] == 'L' && body[35] == 'P')
        return font;
    for (std::size_t i = first_control(body); i < body.size(); i += 1 + first_control(body.substr(i + 1)))
        if (binary_bytes[static_cast<unsigned char>(body[i])])
            return binary;
    return text;
}

} // namespace http
