#pragma once
// Sockets registered with their loop's reactor, and a wait for readability that costs no system call.
//
// Asio's async_wait re-arms the descriptor in epoll (EPOLL_CTL_MOD) every time a wait starts, so that
// readiness reported while nothing waited is not lost: one more system call per request. This layer
// reads with non-blocking calls until a socket is drained before it waits, and the reactor registers
// descriptors edge-triggered, so every byte that arrives after the drain raises a new edge. A wait
// that starts after a drain therefore needs no re-arming: it is queued on the reactor's descriptor
// state as it stands. If an edge came while nothing was waiting, the reactor remembers it, and the
// wait completes at once (the caller reads, finds the socket drained or not, and goes on).
//
// The wait is a reactor operation whose "perform" step reports the descriptor ready and exhausted:
// it does no I/O itself, and tells the reactor that the next wait need not look before queuing.
// epoll looks at a descriptor's readiness when it is registered, so a socket registered after it was
// drained needs no look either.

#include <asio/basic_socket.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/version.hpp>

#if !defined(ASIO_HAS_EPOLL) || defined(ASIO_HAS_IO_URING_AS_DEFAULT) || ASIO_VERSION < 102200 ||            \
    ASIO_VERSION >= 102800
#error "readiness waits are written against the epoll reactor operations of Asio 1.22 to 1.27"
#endif

namespace http {

/// A wait for readability, embedded in the object that waits (`Owner` derives from it). When the wait
/// completes, `Owner::readable(Owner*, bool live)` is called on the loop's thread; `live` is false when
/// the loop is being destroyed with the wait pending, and the owner must then only release itself.
/// A wait must not be started again before it has completed.
template <class Owner> class readiness : public asio::detail::reactor_op {
protected:
    readiness() : reactor_op(asio::error_code(), &perform, &complete) {}

private:
    friend class reactor_socket;

    // Called when the wait starts, if an edge may have come while nothing waited, and on each edge.
    static status perform(reactor_op* op) {
        return static_cast<readiness*>(op)->registered_since_drained_ ? not_done : done_and_exhausted;
    }

    bool registered_since_drained_ = false;

    static void complete(void* scheduler, asio::detail::operation* op, const asio::error_code&, std::size_t) {
        auto* self = static_cast<readiness*>(op);
        // An error here is the descriptor's (closed or failed): the owner's next read reports it.
        Owner::readable(static_cast<Owner*>(self), scheduler != nullptr);
    }
};

/// A TCP socket (connected or listening) on one loop, which this layer reads and writes with its own
/// system calls and waits on through the loop's reactor.
class reactor_socket : public asio::basic_socket<asio::ip::tcp, asio::io_context::executor_type> {
public:
    explicit reactor_socket(asio::io_context& loop) : basic_socket(loop) {}

    /// Takes over `fd`, a socket no other descriptor refers to, and registers it with the reactor.
    /// Closing it then needs no call to deregister it: the kernel drops a closed socket from epoll.
    void adopt(const asio::ip::tcp& protocol, int fd, asio::error_code& ec) {
        assign(protocol, fd, ec);
        if (!ec)
            impl_.get_implementation().state_ &= ~asio::detail::socket_ops::possible_dup;
    }

    /// Starts `wait`, which completes when bytes (or an end, or an error) may be waiting to be read.
    /// Since the last wait on the socket completed, the caller must have found it holding nothing to
    /// read: no bytes, no end, no error. `registered_since_drained` says it was also registered
    /// (adopted) after that: registering looked at its readiness already, so the wait needs no look.
    template <class Owner> void wait_readable(readiness<Owner>& wait, bool registered_since_drained = false) {
        wait.ec_ = asio::error_code();
        wait.registered_since_drained_ = registered_since_drained;
        auto& impl = impl_.get_implementation();
        reactor().start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, &wait, false,
                           true);
        wait.registered_since_drained_ = false;
    }

private:
    // The reactor of the loop this thread runs: each loop has exactly one thread.
    asio::detail::reactor& reactor() {
        thread_local asio::io_context* loop = nullptr;
        thread_local asio::detail::reactor* r = nullptr;
        asio::io_context& mine = get_executor().context();
        if (loop != &mine) {
            r = &asio::use_service<asio::detail::reactor>(mine);
            loop = &mine;
        }
        return *r;
    }
};

} // namespace http
