// Fuzzes the request-head parser: no input may crash it or make it read outside the bytes handed to
// it, and feeding a head in two pieces must give the same outcome as feeding it whole.
#include "http/protocol/request_parser.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct outcome {
    http::parse_status st;
    std::size_t head;
    std::string path, query, host;
};

outcome parse(const std::uint8_t* data, std::size_t size, std::size_t cut) {
    http::request_parser p;
    p.reset();
    // Exact-size copies: a read past the bytes so far is caught by AddressSanitizer.
    auto first = std::make_unique<char[]>(cut);
    std::memcpy(first.get(), data, cut);
    http::parse_status st = cut > 0 ? p.parse(first.get(), cut) : http::parse_status::need_more;
    if (st == http::parse_status::need_more) {
        auto whole = std::make_unique<char[]>(size);
        std::memcpy(whole.get(), first.get(), cut); // keeps what the first parse wrote in place
        std::memcpy(whole.get() + cut, data + cut, size - cut);
        first = std::move(whole);
        st = p.parse(first.get(), size);
    }
    outcome o{st, 0, {}, {}, {}};
    if (st == http::parse_status::done) {
        o.head = p.head_size();
        o.path = p.get().path;
        o.query = p.get().raw_query;
        o.host = p.get().host;
        if (o.head > size)
            std::abort();
    }
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t cut = data[0] % size;
    const outcome whole = parse(data, size, size);
    const outcome split = parse(data, size, cut);
    if (whole.st != split.st || whole.head != split.head || whole.path != split.path ||
        whole.query != split.query || whole.host != split.host)
        std::abort();
    return 0;
}
