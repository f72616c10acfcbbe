#pragma once
// One accepted connection, for its whole life: its requests go through a session, its bytes through
// its loop. While it waits for a request with nothing in hand it holds its socket and a few flags: no
// session, no buffer.

#include "http/loop/loop.hpp"
#include "http/protocol/session.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace http {

class connection {
public:
    /// Takes the accepted socket `fd` on `home`, whose loop closes it when it frees the connection.
    connection(loop& home, int fd) noexcept : home(home), fd(fd) { home.count_in(); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection();

    loop& home;
    const int fd;

    /// The loop's own bookkeeping of what this connection has under way.
    struct io_state {
        std::uint8_t in_flight = 0;   ///< ring: operations whose last completion has not come
        bool receiving = false;       ///< it wants what the peer sends
        bool armed = false;           ///< ring: a receive is under way; epoll: the socket is registered
        bool unread = true;           ///< epoll: the socket may hold bytes not read yet
        bool unsure = false;          ///< epoll: an end, a reset or urgent data came with the last event
        bool waits_output = false;    ///< epoll: a send waits for room in the socket
        bool lingering = false;       ///< its write side is shut; input is dropped until the peer ends
        bool closed = false;          ///< closed: the loop frees it once nothing is under way
        bool socket_closing = false;  ///< ring: the socket's close is submitted
    } io;

    /// Its place among its loop's lingering connections, while it lingers.
    struct linger_place {
        std::chrono::steady_clock::time_point until;
        connection* previous = nullptr;
        connection* next = nullptr;
    } linger;

    // The loop's side. None of these throws: a fault while serving (a failed allocation, above all)
    // closes this connection and only it. None frees the connection.

    /// Starts serving.
    void start() noexcept;
    /// Room for the next read; empty when the connection has failed and is closed.
    std::span<char> input_space() noexcept;
    /// `n` bytes were read into input_space().
    void received(std::size_t n) noexcept;
    /// `bytes` were read into a buffer of the loop's own.
    void received(std::string_view bytes) noexcept;
    /// The peer ended its side (`failed` false), or reading failed.
    void ended(bool failed) noexcept;
    /// The result of the last send().
    void sent(io_result result) noexcept;

private:
    template <class Work>
    void guarded(Work&& work) noexcept;
    void serve();
    void take_session();

    std::unique_ptr<session> s_;       // requests in hand, while there are any
    connection_memory memory_;
    session::next end_ = session::next::read; // what to do once pending output is written
    bool sending_ = false;
};

} // namespace http
