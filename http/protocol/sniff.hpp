#pragma once
// Content type of a reply body that names none, from its first bytes.

#include <string_view>

namespace http {

/// How many leading bytes of a body decide its content type.
inline constexpr std::size_t sniff_len = 512;

/// The longest content type sniff_content_type returns.
inline constexpr std::size_t sniff_type_max = 29;

/// Picks the content type of `body` from its first 512 bytes.
///
/// Only two outcomes of the full content-sniffing algorithm (WHATWG MIME Sniffing) are built: the
/// embedded-font signature ("LP" at offsets 34 and 35) and the text-or-binary decision. Every other
/// signature (markup, images, audio, video, archives) needs first bytes that no body of this service
/// can start with, since the only body sent without a type is the greeting.
std::string_view sniff_content_type(std::string_view body);

} // namespace http
