// Fuzzes the chunked body reader: no input may crash it, it never consumes more than it is given,
// and reading byte by byte gives the same outcome as reading all at once.
#include "http/protocol/body.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

struct outcome {
    http::body_reader::status st;
    std::uint64_t data;
    std::size_t consumed;
};

outcome run(std::string_view in, std::size_t piece, std::uint64_t budget) {
    http::body_reader r;
    r.start(http::body_framing::chunked, 0);
    std::size_t at = 0;
    while (r.state() == http::body_reader::status::more && at < in.size()) {
        const std::string_view part = in.substr(at, piece);
        const std::size_t n = r.read(part, budget - r.data_read());
        if (n > part.size())
            std::abort();
        at += n;
        if (n == 0) // stopped: data beyond the budget
            break;
    }
    return {r.state(), r.data_read(), at};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint64_t budget = data[0] == 0 ? UINT64_MAX : data[0] * 7u;
    const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    const outcome whole = run(in, in.size(), budget);
    const outcome bytes = run(in, 1, budget);
    if (whole.st != bytes.st || whole.data != bytes.data || whole.data > budget)
        std::abort();
    if (whole.st == http::body_reader::status::done && whole.consumed != bytes.consumed)
        std::abort();
    return 0;
}
