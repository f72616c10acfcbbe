#pragma once
// The epoll twin: the backend where io_uring is refused or lacks what the ring needs. Each socket is
// added to the loop's epoll set once, edge-triggered, and read and written with plain calls. The
// listener is in every loop's set, exclusively: the kernel wakes one loop waiting in epoll_wait for
// each connection that arrives.

#include "http/loop/loop.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace http {

class epoll_loop final : public loop {
public:
    explicit epoll_loop(const router& routes);
    ~epoll_loop() override;

    /// What each loop opens for itself: its epoll set and the eventfd that stops it.
    static constexpr std::size_t files = 2;
    /// What each loop holds whatever it serves: the room kept ahead in the lists of a wake.
    static std::size_t fixed_memory() noexcept;

    /// Sets up the epoll set and the eventfd that another loop stops it with.
    std::optional<failure> open() override;

private:
    void post_stop(loop& to) noexcept override;
    std::optional<failure> await_connections(int fd) noexcept override;
    void ignore_connections(int fd) noexcept override;
    connection* make_connection(int fd) noexcept override;
    void free_if_done(connection&) noexcept override {} // a closed connection is freed at the end of the wake
    bool wait(std::optional<std::chrono::milliseconds> limit) noexcept override;
    bool arm(connection& c, bool sparingly) noexcept override;
    bool disarm(connection&) noexcept override { return true; } // what comes waits in the socket
    bool mute(connection& c) noexcept override;
    bool watch_for_peer_end(connection&) noexcept override { return true; } // the socket's events tell it
    bool transmit(connection& c, std::string_view bytes, bool more) noexcept override;
    void cancel_io(connection& c) noexcept override;
    void memory_given_back() noexcept override;

    bool later(connection& c, int what) noexcept;
    void run_later() noexcept;
    void finish_wake() noexcept;
    bool registered(connection& c) noexcept;
    void take_input(connection& c) noexcept;
    void read(connection& c) noexcept;
    void discard_input(connection& c) noexcept;
    void take_stop() noexcept;

    int epoll_ = -1;
    bool listening_ = false; // the listener is in the epoll set
    // Another loop stops this one by setting the flag and waking it through the eventfd.
    int wake_ = -1;
    std::atomic<bool> stop_posted_{false};
    // What the connections asked for, done after the event that made it: sends that completed at once,
    // with their results, and reads of input that was already waiting (-1).
    std::vector<std::pair<connection*, int>> later_;
    std::vector<std::pair<connection*, int>> round_; // the round of later_ being done
    // Connections closed during a wake, freed at its end.
    std::vector<connection*> closed_;
};

} // namespace http
