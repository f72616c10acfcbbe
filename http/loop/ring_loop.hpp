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

    /// What each loop opens for itself: its ring. (The first loop's epoll set for the listener is one
    /// more, once.)
    static constexpr std::size_t files = 1;
    /// What each loop holds whatever it serves: its receive buffers and its ring's queues.
    static std::size_t fixed_memory() noexcept;

    explicit ring_loop(const router& routes);
    ~ring_loop() override;

    /// Sets up the ring and its buffers.
    std::optional<failure> open() override;

private:
    void post(loop& to, int message) noexcept override;
    std::optional<failure> watch(int fd) override;
    connection* make_connection(int fd) noexcept override;
    void settle(connection& c) noexcept override;
    bool wait(std::optional<std::chrono::milliseconds> limit) noexcept override;
    bool arm(connection& c, bool sparingly) noexcept override;
    bool watch_end(connection& c) noexcept override;
    bool disarm(connection& c) noexcept override;
    bool transmit(connection& c, std::string_view bytes, bool more) noexcept override;
    last_bytes transmit_last(connection& c, std::string_view bytes) noexcept override;
    void closing(connection& c) noexcept override;
    void memory_given_back() noexcept override;

    io_uring_sqe* next_sqe() noexcept; // null when the ring takes no more
    void complete(std::uint64_t data, int res, unsigned flags) noexcept;
    void completed_receive(connection& c, int res, unsigned flags) noexcept;
    void watch_listener() noexcept;
    void wait_for_room(connection& c) noexcept;

    io_uring ring_{};
    bool open_ = false;
    io_uring_buf_ring* buffers_ = nullptr;
    char* buffer_memory_ = nullptr;
    int listener_set_ = -1;    // an epoll set holding the listener alone
    bool listener_watched_ = false;
};

} // namespace http
