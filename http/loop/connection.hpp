#pragma once
// One accepted connection, for its whole life: its requests go through a session, its bytes through
// the loop that serves it. While it waits for a request with nothing in hand it holds its socket and a
// few flags: no session, no buffer. Each backend of the loop extends it with its own bookkeeping.

#include "http/loop/budget.hpp"
#include "http/protocol/session.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace http {

class loop;

/// The result of a send: the bytes it moved, or -errno.
using io_result = int;

class connection : public holding {
public:
    /// Takes the accepted socket `fd` on `home`, which closes it when it frees the connection.
    connection(loop& home, int fd) noexcept;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection();

    loop& home; ///< what the connection asks of its loop (loop.hpp) completes later, through its handlers
    const int fd;

    // The loop's bookkeeping, alike for every backend; what the budget counts of it is its holding.
    std::uint32_t linger_ticket = 0; ///< its place among the lingering connections, while it lingers
    bool receiving = false;          ///< it wants what the peer sends
    bool peer_ended = false;         ///< the peer has ended its side, or reading failed
    bool lingering = false;          ///< its write side is shut; what the peer sends is dropped
    bool linger_checked = false;     ///< lingering, its socket was read once and is read on
    bool closed = false;             ///< closed: its backend frees it once nothing is under way

    // The loop's side. None of these throws: a fault while serving (a failed allocation, above all)
    // closes this connection and only it. None frees the connection.

    /// Starts serving.
    void start() noexcept;
    /// Room for the next read; empty when the connection has failed and is closed.
    std::span<char> input_space() noexcept;
    /// `n` bytes were read into input_space().
    void commit_input(std::size_t n) noexcept;
    /// `bytes` were read into a buffer of the loop's own.
    void copy_input(std::string_view bytes) noexcept;
    /// The peer ended its side (`failed` false), or reading failed.
    void ended(bool failed) noexcept;
    /// The last send() has moved `n` bytes.
    void sent(std::size_t n) noexcept;
    /// What its session holds now; 0 with no session.
    std::size_t footprint() const noexcept;
    /// The unfinished request head in hand, while no reply is going out: 0 when there is none.
    std::size_t partial_head() const noexcept;
    /// Fits the input buffer to what it holds.
    void fit_input();
    /// Answers the partial head in hand as a head too large, to free the memory it holds; does nothing
    /// while a reply is going out or no head is in hand.
    void refuse_head() noexcept;

private:
    template <class Work>
    void guarded(Work&& work) noexcept;
    void serve();
    void take_session();
    void hold_or_serve();

    std::unique_ptr<session> s_; // requests in hand, while there are any
    connection_memory memory_;
    session::next end_ = session::next::read; // what to do once pending output is written
    bool sending_ = false;
};

} // namespace http
