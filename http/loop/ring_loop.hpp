#pragma once
// The completion ring: a backend that waits on one io_uring and nothing else.

#include "http/loop/loop.hpp"

#include <liburing.h>

#include <cstdint>
#include <optional>

namespace http {

class ring_loop final : public loop {
public:
    /// Whether this host can run it: io_uring set up with what it needs (Linux 6.0 and later, not
    /// refused by a seccomp filter or kernel.io_uring_disabled).
    static bool usable();

    /// What each loop opens for itself: its ring. (The rings' epoll set for the listener is one more,
    /// once.)
    static constexpr std::size_t files = 1;
    /// What each loop holds whatever it serves: its receive buffers and its ring's queues.
    static std::size_t fixed_memory() noexcept;

    /// The epoll set the rings wait on for connections, holding the listening socket `fd` alone: one
    /// for all of them, opened once (and closed once they are gone), so that the kernel can wake one
    /// ring for each connection. Returns its descriptor, or -1 and sets `out` to what failed.
    static int open_listener_set(int fd, std::optional<failure>& out);

    /// A ring serving with `routes`, waiting for connections on `listener_set`.
    ring_loop(const router& routes, int listener_set);
    ~ring_loop() override;

    /// Sets up the ring and its buffers.
    std::optional<failure> open() override;

private:
    void post_stop(loop& to) noexcept override;
    std::optional<failure> await_connections(int fd) noexcept override;
    void ignore_connections(int) noexcept override { listener_wanted_ = false; }
    connection* make_connection(int fd) noexcept override;
    void free_if_done(connection& c) noexcept override;
    bool wait(std::optional<std::chrono::milliseconds> limit) noexcept override;
    bool arm(connection& c, bool sparingly) noexcept override;
    bool watch_for_peer_end(connection& c) noexcept override;
    bool disarm(connection& c) noexcept override;
    bool mute(connection& c) noexcept override;
    bool transmit(connection& c, std::string_view bytes, bool more) noexcept override;
    last_bytes transmit_last(connection& c, std::string_view bytes) noexcept override;
    bool check_by_receiving() const noexcept override { return true; }
    void shut_write(connection& c) noexcept override;
    void cancel_io(connection& c) noexcept override;
    void memory_given_back() noexcept override;

    io_uring_sqe* next_sqe() noexcept; // null when the ring takes no more
    void complete(std::uint64_t data, int res, unsigned flags) noexcept;
    void completed_receive(connection& c, int res, unsigned flags) noexcept;
    void arm_listener() noexcept;
    void wait_for_room(connection& c) noexcept;

    io_uring ring_{};
    bool open_ = false;
    io_uring_buf_ring* buffers_ = nullptr;
    char* buffer_memory_ = nullptr;
    const int listener_set_;
    bool listener_wanted_ = false; // the loop awaits connections
    bool listener_armed_ = false;  // a poll for them is under way
};

} // namespace http
