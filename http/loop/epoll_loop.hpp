#pragma once
// The epoll twin: the loop where io_uring is refused or lacks what the ring needs. Each socket is added
// to the loop's epoll set once, edge-triggered, and read and written with plain calls.

#include "http/loop/loop.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace http {

class epoll_loop final : public loop {
public:
    using loop::loop;
    ~epoll_loop() override;

    /// Sets up the epoll set and the pipe that brings accepted sockets; false, with the failing call in
    /// `failure`, if that fails.
    bool open(std::string& failure) override;

    void run() override;
    std::optional<std::string> listen(const listener& l, acceptor& to) override;
    void hand_over(loop& to, int fd) noexcept override;
    void stop_other(loop& other) noexcept override;
    void receive(connection& c) override;
    void pause(connection& c) override;
    void send(connection& c, std::string_view bytes, fate then) override;
    void close(connection& c) noexcept override;
    void settle(connection&) noexcept override {} // a closed connection is freed at the end of the wake

private:
    using clock = std::chrono::steady_clock;

    void shut(connection& c) noexcept override;
    bool watch(connection& c) noexcept;
    void read(connection& c) noexcept;
    void drop_input(connection& c) noexcept;
    void accept_all() noexcept;
    void take_arrivals() noexcept;
    int wait_time() const;
    void expire() noexcept;

    int epoll_ = -1;
    int arrivals_[2] = {-1, -1}; // a pipe: accepted sockets from the loop that accepts, -1 to stop
    bool stopped_ = false;
    int listener_ = -1;
    acceptor* acceptor_ = nullptr;
    std::optional<clock::time_point> back_off_until_;
    // Sends that completed at once, delivered after the event that made them.
    std::vector<std::pair<connection*, int>> sent_;
    // The time until the first linger runs out, as of the end of the last wake.
    std::optional<std::chrono::milliseconds> linger_left_;
    // Connections closed during a wake, freed at its end.
    std::vector<connection*> closed_;
};

} // namespace http
