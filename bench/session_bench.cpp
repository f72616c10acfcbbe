// The protocol layer alone, without sockets: time and heap allocations per request for a keep-alive
// GET and for a pipelined batch of 16, served by one session as a connection would serve them.
// Every call of the global operator new is counted; the steady state must make none.

#include "http/protocol/router.hpp"
#include "http/protocol/session.hpp"
#include "tests/protocol/support.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

std::size_t allocations = 0;

constexpr std::string_view request =
    "GET /world HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: bench\r\n\r\n";

// Feeds `input` to the session, serves it and drops the replies, as a connection does after a read.
void serve(http::session& s, std::string_view input) {
    const std::span<char> space = s.input_space();
    std::memcpy(space.data(), input.data(), input.size());
    s.commit(input.size());
    if (s.advance() != http::session::next::read)
        std::abort();
    s.output().clear();
}

void requests(benchmark::State& state) {
    const auto depth = static_cast<std::size_t>(state.range(0));
    std::string input;
    for (std::size_t i = 0; i < depth; ++i)
        input += request;

    http::session s(test::greeting_routes());
    s.start({});
    serve(s, input); // the first request sizes the buffers
    const std::size_t before = allocations;
    for (auto _ : state)
        serve(s, input);
    const auto served = static_cast<double>(state.iterations() * depth);
    state.counters["allocs/request"] = static_cast<double>(allocations - before) / served;
    state.counters["requests/s"] = benchmark::Counter(served, benchmark::Counter::kIsRate);
}

BENCHMARK(requests)->Arg(1)->Arg(16)->ArgName("pipelined");

} // namespace

void* operator new(std::size_t n) {
    ++allocations;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
