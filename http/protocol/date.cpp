/*
 * Builds the fixed-width Date text by writing each field at a set offset, with a per-thread copy
 * reused while the second is unchanged.
 */
#include "http/protocol/date.hpp"

#include <cstring>

namespace http {
namespace {

// Needs v in 0 to 99: 7 gives "07".
void put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

} // namespace

void format_imf_fixdate(std::time_t t, char (&out)[imf_fixdate_size]) {
    static constexpr char days[] = "SunMonTueWedThuFriSat";
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm g{};
    gmtime_r(&t, &g);
    char* p = out;
    // Names are three letters each, so tm_wday 3 starts at offset 9, "Wed".
    std::memcpy(p, days + 3 * g.tm_wday, 3);
    std::memcpy(p + 3, ", ", 2);
    put2(p + 5, g.tm_mday);
    p[7] = ' ';
    std::memcpy(p + 8, months + 3 * g.tm_mon, 3);
    p[11] = ' ';
    const int year = g.tm_year + 1900;
    put2(p + 12, year / 100);
    put2(p + 14, year % 100);
    p[16] = ' ';
    put2(p + 17, g.tm_hour);
    p[19] = ':';
    put2(p + 20, g.tm_min);
    p[22] = ':';
    put2(p + 23, g.tm_sec);
    // Fills bytes 25 to 28, the last four; no terminating null is written, so readers need the
    // length.
    std::memcpy(p + 25, " GMT", 4);
}

std::string_view current_date() {
    thread_local std::time_t cached = -1;
    thread_local char text[imf_fixdate_size];
    const std::time_t now = std::time(nullptr);
    if (now != cached) {
        format_imf_fixdate(now, text);
        cached = now;
    }
    return {text, imf_fixdate_size};
}

} // namespace http
