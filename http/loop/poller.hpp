#pragma once
// Each event loop's own epoll set, for the sockets this layer reads and writes itself.
//
// Every socket is added once, edge-triggered for reading and writing, and stays in the set until it is
// closed (the kernel drops a closed socket by itself): no system call per wait. The set is one
// descriptor in the loop's Asio reactor; when it is readable the loop takes its events with one
// epoll_wait and hands each to its socket's owner. Sockets registered with the reactor one by one
// would cost a re-arming call per wait, and reactor memory that outlives them.
//
// The reads and writes the sockets' owners make while the loop handles one wake go to the kernel
// together at its end (see batch.hpp).

#include "http/loop/batch.hpp"
#include "http/protocol/error.hpp"
#include "http/protocol/router.hpp"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace http {

/// Something with a socket in a poller: a connection, or the listener. Its handlers throw nothing: a
/// fault inside one is dealt with there, so that a loop's wake always runs to its end.
struct pollable {
    /// Called on the loop's thread with the epoll events that came for the socket; with no events
    /// when the poller goes away with it still attached, to free what it owns without any I/O.
    using handler = void (*)(pollable*, std::uint32_t events) noexcept;
    /// Called on the loop's thread with the result of a call queued in the loop's batch.
    using done_handler = void (*)(pollable*, int result) noexcept;
    explicit pollable(handler h, done_handler d = nullptr) : on_event(h), on_done(d) {}
    handler on_event;
    done_handler on_done;
    pollable* prev = nullptr; // the poller's list of what it holds
    pollable* next = nullptr;
};

class poller {
public:
    /// A poller on `loop` whose connections serve their requests with `routes`.
    poller(asio::io_context& loop, const router& routes) : loop_(loop), routes_(routes), set_(loop) {}
    poller(const poller&) = delete;
    poller& operator=(const poller&) = delete;
    /// Releases everything still attached.
    ~poller();

    /// Creates the epoll set and the batch, registers the set with the loop's reactor and starts
    /// waiting on it.
    [[nodiscard]] std::optional<error> open();

    /// Takes `owner` into the list of what this loop holds; detach() takes it out again.
    void attach(pollable& owner);
    void detach(pollable& owner);

    /// Adds `fd`, edge-triggered, for `owner`; it stays until the socket is closed. Returns errno or 0.
    [[nodiscard]] int add(int fd, pollable& owner, std::uint32_t events);

    asio::io_context& loop() { return loop_; }
    const router& routes() const { return routes_; }

    /// Where this loop's sockets queue their reads and writes.
    batch& io() { return batch_; }
    /// Completes the queued calls if they fill a batch, or if they were queued outside the handling of
    /// a wake, which completes its own at its end. Called only where no connection is half-way through
    /// its own work: between the events of a wake, and after a connection has been started.
    void complete_queued() noexcept {
        if (!dispatching_ || batch_.full())
            batch_.complete();
    }

    /// Counts a connection of this loop in, and out when it closes. Once a crowd of connections has
    /// come and gone, the free heap pages that held them go back to the system.
    void count_in() { crowd_ = std::max(crowd_, ++connections_); }
    void count_out();

private:
    // The memory of the one wait the poller keeps on its set, so that re-arming it never allocates: a
    // loop goes on waiting whatever the heap does.
    template <class T>
    struct wait_allocator {
        using value_type = T;
        explicit wait_allocator(poller* p) : owner(p) {}
        template <class U>
        wait_allocator(const wait_allocator<U>& other) : owner(other.owner) {}
        T* allocate(std::size_t n);
        void deallocate(T*, std::size_t) {}
        template <class U>
        bool operator==(const wait_allocator<U>& other) const { return owner == other.owner; }
        poller* owner;
    };

    void wait();
    void dispatch() noexcept;

    asio::io_context& loop_;
    const router& routes_;
    alignas(std::max_align_t) unsigned char wait_memory_[256];
    asio::posix::basic_stream_descriptor<asio::io_context::executor_type> set_;
    batch batch_;
    bool dispatching_ = false;
    pollable* first_ = nullptr;
    std::size_t connections_ = 0;
    std::size_t crowd_ = 0; // the most connections since the pages were last given back
};

} // namespace http
