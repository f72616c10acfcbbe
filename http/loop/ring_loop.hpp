#pragma once
// The completion ring: a loop that waits on one io_uring and nothing else.

#include "http/loop/loop.hpp"

#include <liburing.h>

#include <cstdint>
#include <optional>
#include <string>

namespace http {

class ring_loop final : public loop {
public:
    using loop::loop;
    ~ring_loop() override;

    /// Sets up the ring and its buffers; false, with the failing call in `failure`, if that fails.
    bool open(std::string& failure) override;

    void run() override;
    std::optional<std::string> listen(const listener& l, acceptor& to) override;
    void hand_over(loop& to, int fd) noexcept override;
    void stop_other(loop& other) noexcept override;
    void receive(connection& c) override;
    void pause(connection& c) override;
    void send(connection& c, std::string_view bytes, fate then) override;
    void close(connection& c) noexcept override;
    void settle(connection& c) noexcept override { release(c); }

private:
    void shut(connection& c) noexcept override;
    io_uring_sqe* next_sqe() noexcept; // null when the ring takes no more
    io_uring_sqe* sqe();               // throws std::bad_alloc when the ring takes no more
    void complete(std::uint64_t data, int res, unsigned flags) noexcept;
    void received(connection& c, int res, unsigned flags) noexcept;
    void arm_receive(connection& c) noexcept;
    void release(connection& c) noexcept;
    void watch_listener() noexcept;
    void accept_all() noexcept;
    void release_buffers() noexcept;

    io_uring ring_{};
    bool open_ = false;
    bool stopped_ = false;
    io_uring_buf_ring* buffers_ = nullptr;
    char* buffer_memory_ = nullptr;
    int listener_ = -1;
    int listener_set_ = -1; // an epoll set holding the listener alone
    bool backing_off_ = false;
    acceptor* acceptor_ = nullptr;
    __kernel_timespec back_off_time_{};
};

} // namespace http
