// Makes a loop other than the first fail for good, loaded into the server with LD_PRELOAD: once
// FAIL_WAIT_AFTER_MS milliseconds have passed since the library was loaded, every epoll_wait on a thread
// other than the process's first fails with EBADF, as it would if that loop's epoll set were gone.

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

long long now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1'000'000;
}

long long fails_from_ms = 0;

__attribute__((constructor)) void configure() {
    const char* after = std::getenv("FAIL_WAIT_AFTER_MS");
    fails_from_ms = now_ms() + (after ? std::atoll(after) : 0);
}

} // namespace

extern "C" int epoll_wait(int epfd, epoll_event* events, int max, int timeout) {
    using wait_fn = int (*)(int, epoll_event*, int, int);
    static const auto real = reinterpret_cast<wait_fn>(::dlsym(RTLD_NEXT, "epoll_wait"));
    if (::gettid() != ::getpid() && now_ms() >= fails_from_ms) {
        errno = EBADF;
        return -1;
    }
    return real(epfd, events, max, timeout);
}
