#pragma once
// An event loop: one per core the process may run on, each run by one thread, serving the connections
// handed to it from accept to close. Two kinds stand behind one interface, chosen once at start: a
// completion ring (io_uring) where the kernel offers what it needs, and an epoll twin elsewhere. Both
// put the same bytes on the wire.
//
// What a connection asks of its loop completes later, through the connection's own handlers, called
// by the loop between the events of a wake: never within the call that asked. A connection is freed
// in one place, by its loop, once it is closed and nothing it asked for is still under way.

#include "http/protocol/response.hpp"
#include "http/protocol/router.hpp"
#include "http/protocol/session.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class connection;
struct listener;

/// The result of a read or a send: the bytes it moved (0 for a read at the peer's end of stream), or
/// -errno.
using io_result = int;

/// What the first loop reports its accepts to.
class acceptor {
public:
    virtual ~acceptor() = default;
    /// A connection was accepted; the acceptor owns the socket from here on.
    virtual void accepted(int fd) noexcept = 0;
    /// An accept failed with `errnum`: the wait before the next attempt (zero: at once), or nothing when
    /// accepting has failed for good.
    virtual std::optional<std::chrono::milliseconds> failed(int errnum) noexcept = 0;
};

/// Accepts every connection waiting on the non-blocking `listener`, its sockets made with the accept4
/// `flags`, and reports each to `to`. Returns zero once none waits, the wait before the next attempt
/// after a temporary failure, or nothing when accepting has failed for good.
std::optional<std::chrono::milliseconds> accept_waiting(int listener, int flags, acceptor& to) noexcept;

class loop {
public:
    /// Which kind a loop is.
    enum class kind { ring, epoll };

    /// The kind this host can run: the ring where io_uring can be set up with what the loop needs
    /// (Linux 6.0 and later, not refused by a seccomp filter or kernel.io_uring_disabled), else epoll.
    static kind probe();

    /// A loop of kind `k` whose connections serve their requests with `routes`, to be opened.
    static std::unique_ptr<loop> make(kind k, const router& routes);

    explicit loop(const router& routes);
    loop(const loop&) = delete;
    loop& operator=(const loop&) = delete;
    virtual ~loop() = default;

    /// Sets up everything the loop needs, on the thread that is to run it: a ring belongs to the
    /// thread that made it. False, with the failing call and the system's description in `failure`,
    /// if that fails.
    [[nodiscard]] virtual bool open(std::string& failure) = 0;

    /// Counts a connection of this loop in, and out when it is freed. Once a crowd of connections has
    /// come and gone, the free heap pages that held them go back to the system.
    void count_in() { crowd_ = std::max(crowd_, ++connections_); }
    void count_out();

    /// A session for a connection with requests in hand: one of the loop's spares if it has one, so
    /// that a busy loop does not allocate them per request.
    std::unique_ptr<session> take_session();
    /// Takes back the session of a connection that has nothing more in hand: kept as a spare, or freed.
    void give_back(std::unique_ptr<session> s) noexcept;

    /// Runs on the calling thread until stopped: by stop_other() from another loop, or, on the loop
    /// that accepts, when accepting fails for good.
    virtual void run() = 0;

    /// Accepts on `l` for `to`, until accepting fails for good. Called before run(). Fails with the
    /// system's description when the listener cannot be watched.
    [[nodiscard]] virtual std::optional<std::string> listen(const listener& l, acceptor& to) = 0;

    /// Serves the accepted socket `fd` on this loop; called on this loop's thread.
    void adopt(int fd) noexcept;

    /// Frees `c` if it is closed and nothing it asked for is under way; called where nothing refers to
    /// it any more.
    virtual void settle(connection& c) noexcept = 0;

    /// Hands the socket `fd`, accepted on this loop's thread, to the loop `to`; called on this loop's
    /// thread. The socket is closed if it cannot be handed over.
    virtual void hand_over(loop& to, int fd) noexcept = 0;

    /// Stops the loop `other`; called on this loop's thread once this loop has stopped.
    virtual void stop_other(loop& other) noexcept = 0;

    // What a connection asks of its loop.

    /// Delivers what the peer sends to c.received() and c.ended(), until paused or closed.
    virtual void receive(connection& c) = 0;
    /// Delivers nothing more until receive() again; what arrives meanwhile waits in the socket.
    virtual void pause(connection& c) = 0;
    /// Sends `bytes`, which stay in place until c.sent() has the result. `then`: what becomes of the
    /// connection once they are out; when it ends, its end may leave with them, and a loop may close
    /// it with them: then c.sent() is not called, and the connection is closed.
    virtual void send(connection& c, std::string_view bytes, fate then) = 0;
    /// Shuts the write side; closes 500 ms later, or as soon as the peer has ended its side. What the
    /// peer still sends is read and dropped.
    void linger(connection& c);
    /// Closes the connection; it is freed once nothing it asked for is under way.
    virtual void close(connection& c) noexcept = 0;

protected:
    /// Shuts the write side of `c`'s socket.
    virtual void shut(connection& c) noexcept = 0;

    /// Takes `c` off the lingering connections, if it is on them.
    void stop_lingering(connection& c) noexcept;
    /// Closes every connection whose linger has run out. Returns the time until the next one runs
    /// out, or nothing when none lingers.
    std::optional<std::chrono::milliseconds> expire_lingers() noexcept;

    /// A burst of connections holds many sessions at once, each until its reply is out, and the heap
    /// pages they leave free stay with the process. Once enough have been freed, a loop that has
    /// waited a second with nothing to do gives those pages back.
    bool heap_trim_due() const { return sessions_freed_ >= 256; }
    void trim_heap();

private:
    const router& routes_;
    std::vector<std::unique_ptr<session>> spare_sessions_;
    unsigned sessions_freed_ = 0;
    std::size_t connections_ = 0;
    std::size_t crowd_ = 0; // the most connections since the pages were last given back
    // The lingering connections, linked through their own linger_place, oldest first: all linger
    // equally long, so that is also the order in which their time runs out.
    connection* lingering_first_ = nullptr;
    connection* lingering_last_ = nullptr;
};

} // namespace http
