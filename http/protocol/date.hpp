#pragma once
// The Date header value in IMF-fixdate form (RFC 9110, section 5.6.7).

#include <ctime>
#include <string_view>

namespace http {

/// Length of an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
inline constexpr std::size_t imf_fixdate_size = 29;

/// Writes the IMF-fixdate of `t` (seconds since the epoch, GMT) to `out`.
void format_imf_fixdate(std::time_t t, char (&out)[imf_fixdate_size]);

/// The current time as an IMF-fixdate. The text is formatted once per second per thread and stays
/// valid until the next call on the same thread.
std::string_view current_date();

} // namespace http
