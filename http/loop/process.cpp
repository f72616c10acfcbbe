#include "http/loop/process.hpp"

#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <initializer_list>
#include <limits>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace http {
namespace {

void write_all(const char* s, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, s, n);
        if (w <= 0)
            return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Only async-signal-safe calls: write, backtrace (primed at start-up) and _exit.
void dump_and_exit(int sig) {
    const char* line = sig == SIGQUIT ? "SIGQUIT: quit\n" : "SIGABRT: abort\n";
    write_all(line, std::strlen(line));
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    ::_exit(2);
}

// The status a shell reports for a process that a signal ended.
void exit_as_killed(int sig) { ::_exit(128 + sig); }

} // namespace

void prepare_process() {
    // The time zone of the log lines is loaded now, while its file can be opened: loaded on the first
    // line instead, at the open-files limit that an accept error reports, the line would be in UTC.
    ::tzset();

    // Buffers of 128 KiB and more (long request heads, large batches of replies) are mapped and
    // unmapped whole, so that their memory goes back the moment they are freed. Left to itself, the
    // allocator raises this threshold to the size of the first such buffer freed, and later ones are
    // carved from the heap, where what they leave behind stays with the process.
    (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // The loops give free heap pages back with malloc_trim, which sets the C library's allocator up on
    // its first call. Two loops making that first call at once race in the set-up, and one reads the
    // allocator's lists half made (seen where a sanitizer replaces malloc and mallopt, so that nothing
    // else sets the allocator up): it is set up here, before any loop runs.
    (void)::malloc_trim(0);
    // No transparent huge pages for the process. Where the kernel gives them to every mapping (Debian's
    // own kernel does), the first touch of a heap page can take a whole 2 MiB page for it, and the
    // kernel's background collapse fills the gaps the loops gave back with malloc_trim with zeroed
    // pages again, seconds later and with no connection open: the process would hold many times what
    // its buffers take, none of it counted in its memory budget, and grow while idle.
    (void)::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);

    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int sig : {SIGUSR1, SIGUSR2, SIGALRM})
        ::sigaction(sig, &ignore, nullptr);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        ::sigaction(sig, &ignore, nullptr);

    // backtrace() loads its unwinder on first use, which is not safe inside a signal handler.
    void* frame[1];
    (void)::backtrace(frame, 1);
    struct sigaction dump {};
    dump.sa_handler = dump_and_exit;
    sigemptyset(&dump.sa_mask);
    for (const int sig : {SIGQUIT, SIGABRT})
        ::sigaction(sig, &dump, nullptr);

    // The init process of a PID namespace (a container's entrypoint) gets no default action for a
    // signal: the kernel drops those it has no handler for, so a stop would wait for SIGKILL. There,
    // interrupt, hang-up and termination are handled to end the process at once all the same.
    if (::getpid() == 1) {
        struct sigaction end {};
        end.sa_handler = exit_as_killed;
        sigemptyset(&end.sa_mask);
        for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
                ::sigaction(sig, &end, nullptr);
        }
    }
}

std::uint64_t open_files_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::uint64_t>::max();
    return files.rlim_cur;
}

} // namespace http
