// Counts the connections each thread of the server accepts, loaded into it with LD_PRELOAD: every
// accept4 that returns a socket appends the calling thread's ID, one line in one write, to the file
// that ACCEPT_LOG names.

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int log_fd = -1;

__attribute__((constructor)) void configure() {
    if (const char* path = std::getenv("ACCEPT_LOG"))
        log_fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

} // namespace

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    using accept_fn = int (*)(int, sockaddr*, socklen_t*, int);
    static const auto real = reinterpret_cast<accept_fn>(::dlsym(RTLD_NEXT, "accept4"));
    const int accepted = real(fd, address, length, flags);
    if (accepted >= 0 && log_fd >= 0) {
        char line[16];
        const int n = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(::gettid()));
        (void)!::write(log_fd, line, static_cast<std::size_t>(n));
    }
    return accepted;
}
