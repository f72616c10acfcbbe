// An allocator that fails on purpose, loaded into the server with LD_PRELOAD: during a window of time
// every Nth allocation returns null, as it would when memory runs out, so that a test can watch the
// server live through it.
//
//   FAIL_EVERY     N: the Nth, 2Nth, ... allocation in the window fails (0 or unset: none)
//   FAIL_AFTER_MS  when the window opens, in milliseconds after the library was loaded
//   FAIL_FOR_MS    how long it stays open

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

std::atomic<unsigned long> counted{0};
unsigned long every = 0;
long long opens_ns = 0, closes_ns = 0;

long long now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

long long setting(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::atoll(v) : 0;
}

__attribute__((constructor)) void configure() {
    const long long loaded = now_ns();
    opens_ns = loaded + setting("FAIL_AFTER_MS") * 1'000'000;
    closes_ns = opens_ns + setting("FAIL_FOR_MS") * 1'000'000;
    every = static_cast<unsigned long>(setting("FAIL_EVERY"));
}

bool fails() {
    if (every == 0)
        return false;
    const long long t = now_ns();
    if (t < opens_ns || t >= closes_ns)
        return false;
    if (counted.fetch_add(1, std::memory_order_relaxed) % every != every - 1)
        return false;
    errno = ENOMEM;
    return true;
}

} // namespace

extern "C" {

void* malloc(std::size_t n) { return fails() ? nullptr : __libc_malloc(n); }

void* calloc(std::size_t count, std::size_t n) { return fails() ? nullptr : __libc_calloc(count, n); }

void* realloc(void* p, std::size_t n) { return n != 0 && fails() ? nullptr : __libc_realloc(p, n); }

void* memalign(std::size_t alignment, std::size_t n) {
    return fails() ? nullptr : __libc_memalign(alignment, n);
}

void* aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }

int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    void* p = memalign(alignment, n);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"
