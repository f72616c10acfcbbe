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

class connection;

/// What a connection asks of the loop that serves it. What it asks completes later, through the
/// connection's own handlers, called between the loop's events: never within the call that asked.
class host {
public:
    /// Delivers what the peer sends to the connection's handlers, until paused or closed.
    virtual void receive(connection& c) = 0;
    /// Delivers nothing more until receive() again; what arrives meanwhile waits in the socket.
    virtual void pause(connection& c) = 0;
    /// Sends `bytes`, which stay in place until c.sent() has the result. `last`: the connection ends
    /// once they are out, and its end leaves with them; when its peer has ended its side already, the
    /// loop may close it with them, and then c.sent() is not called.
    virtual void send(connection& c, std::string_view bytes, bool last) = 0;
    /// Ends the connection on the server's side, once its last reply is out.
    virtual void end(connection& c) = 0;
    /// Closes the connection at once; it is freed once nothing it asked for is under way.
    virtual void close(connection& c) noexcept = 0;

    /// A session for a connection with requests in hand.
    virtual std::unique_ptr<session> take_session() = 0;
    /// Takes back the session of a connection that has nothing more in hand.
    virtual void give_back(std::unique_ptr<session> s) noexcept = 0;
    /// Counts a connection in, and out when it is freed.
    virtual void count_in() noexcept = 0;
    virtual void count_out() noexcept = 0;

    /// `c` now holds `bytes` of memory, `head` of them an unfinished request head. Over its budget the
    /// loop refuses the largest heads (connection::shed()) and ends the largest stalled connections.
    /// True when the loop is still short of memory: then a connection reads nothing it need not.
    virtual bool held(connection& c, std::size_t bytes, std::size_t head) = 0;
    /// Whether the loop is over its memory budget.
    virtual bool short_of_memory() const noexcept = 0;
    /// Pauses `c`, which waits with a partial head in hand, until the loop has memory again.
    virtual void wait_for_memory(connection& c) = 0;

protected:
    ~host() = default;
};

/// The result of a send: the bytes it moved, or -errno.
using io_result = int;

class connection : public holding {
public:
    /// Takes the accepted socket `fd` on `home`, which closes it when it frees the connection.
    connection(host& home, int fd) noexcept : home(home), fd(fd) { home.count_in(); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection();

    host& home;
    const int fd;

    // The loop's bookkeeping, alike for every backend; what the budget counts of it is its holding.
    std::uint32_t linger_ticket = 0; ///< its place among the lingering connections, while it lingers
    bool receiving = false;          ///< it wants what the peer sends
    bool peer_ended = false;         ///< the peer has ended its side, or reading failed
    bool lingering = false;          ///< its write side is shut; what the peer sends is dropped
    bool closed = false;             ///< closed: its backend frees it once nothing is under way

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
    /// The last send() has moved `n` bytes.
    void sent(std::size_t n) noexcept;
    /// Answers the partial head in hand as a head too large, to free the memory it holds; does nothing
    /// while a reply is going out or no head is in hand.
    void shed() noexcept;

private:
    template <class Work>
    void guarded(Work&& work) noexcept;
    void serve();
    void take_session();
    void hold_or_serve();
    void account();

    std::unique_ptr<session> s_;       // requests in hand, while there are any
    connection_memory memory_;
    session::next end_ = session::next::read; // what to do once pending output is written
    bool sending_ = false;
};

} // namespace http
