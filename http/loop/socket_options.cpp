#include "http/loop/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace http {
namespace {

struct option {
    int level, name, value;
};
constexpr option inherited_options[] = {
    {IPPROTO_TCP, TCP_NODELAY, 1},
    {IPPROTO_TCP, TCP_KEEPIDLE, 15},
    {IPPROTO_TCP, TCP_KEEPINTVL, 15},
    {SOL_SOCKET, SO_KEEPALIVE, 1},
    {SOL_SOCKET, SO_RCVBUF, socket_receive_buffer},
    {IPPROTO_TCP, TCP_NOTSENT_LOWAT, socket_unsent_limit},
};

void set(int fd, const option& o) { (void)::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value); }

// Whether `fd` carries every option that `listening` carries (as the kernel reports them: it doubles
// a buffer's size).
bool inherited(int fd, int listening) {
    for (const option& o : inherited_options) {
        int mine = 0, theirs = 0;
        socklen_t len = sizeof mine;
        const bool listener_has = ::getsockopt(listening, o.level, o.name, &theirs, &len) == 0;
        len = sizeof mine;
        if (listener_has && (::getsockopt(fd, o.level, o.name, &mine, &len) != 0 || mine != theirs))
            return false;
    }
    return true;
}

} // namespace

connection_options::connection_options(int listening) noexcept : listening_(listening) {
    for (const option& o : inherited_options)
        set(listening, o);
    // A connection is handed over when its first bytes arrive, so that one wake of a loop takes it with
    // its request already readable, instead of one wake for the handshake and another for the request.
    // One that stays silent is handed over after a second, when it answers the handshake's repeated
    // last segment, and is then kept like any other. Without it, connections are taken as the handshake
    // completes.
    set(listening, {IPPROTO_TCP, TCP_DEFER_ACCEPT, 1});
}

// Should two loops look at once, both find the same.
void connection_options::accepted(int fd) noexcept {
    carried c = carried_.load(std::memory_order_relaxed);
    if (c == carried::unchecked) {
        c = inherited(fd, listening_) ? carried::yes : carried::no;
        carried_.store(c, std::memory_order_relaxed);
    }
    if (c == carried::no)
        for (const option& o : inherited_options)
            set(fd, o);
}

void reset_on_close(int fd) noexcept {
    const ::linger reset{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

} // namespace http
