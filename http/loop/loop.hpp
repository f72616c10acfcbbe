#pragma once
// An event loop: one per core the process may run on, each run by one thread, serving the connections
// it accepts itself from accept to close. Every loop waits on the one listener, and the kernel gives
// each connection to one waiting loop: no connection passes between loops. This core does what every
// loop does alike: accepting, with its retry and back-off; the time limits of its wait; the start of a
// close, and the linger; the rule that lets a connection's last bytes carry its end; what the memory
// budget (budget.hpp) decides: who stalls, who reads on, who is refused or reset. Its spare sessions
// and the heap's trimming are in spares.hpp. Beneath it a backend does the I/O, chosen once at start:
// the ring where the kernel offers what it needs, the twin elsewhere. Both put the same bytes on the
// wire.
//
// What a connection asks of its loop (connection.hpp) completes later, through the connection's own
// handlers, called by the loop between the events of a wake: never within the call that asked. A
// connection is freed in one place, by its backend, once it is closed and nothing it asked for is
// still under way.
//
// The loop's own words:
// - ring, twin: the two backends. The ring waits on an io_uring (ring_loop.hpp); the epoll twin,
//   used where io_uring is refused, on epoll (epoll_loop.hpp), and does the same.
// - wake: one return from the backend's wait, with the events it reports.
// - arm, disarm: start and stop reading what a connection's peer sends.
// - linger: after a connection's last reply, its write side is shut and what the peer still sends is
//   dropped, until the peer ends its side or 500 ms have passed; then it is closed. Closed at once,
//   the kernel would answer those bytes with a reset that destroys replies not yet read. The socket
//   is left unread until its check, 10 ms on, which drops what came and, most often, finds the end
//   (the twin reads at the check; the ring arms a receive, which reads within the wake's submission,
//   and shuts the write side with an operation its kernel worker runs, not a system call).
// - budget: the memory the loop's clients may make it hold, its own and the kernel's socket buffers.
//   Short of memory: over the budget. The hard line: a quarter beyond it.
// - holding: what the budget counts of one connection (budget.hpp).
// - stall: a connection reads no more, either because its partial head waits for memory (a waiting
//   head) or because its client does not read its replies (unread replies).
// - sweep: the budget's round, every 100 ms: waiting heads are let out to learn whether their clients
//   are still there, and clients that have read none of their replies since may be ended.
// - refuse a head: answer a partial head as too large, to free what it holds.
// - end for memory: refuse the heads and reset the stalled connections the budget names.
// - backlog: the listener's queue, where connections wait while the budget admits no more.
// - back off: accept nothing for a while, after a temporary accept failure or with the budget full.
// - spares: sessions kept for the next requests (spares.hpp).
// - crowd: many connections on one loop at once (32 or more); once it has gone, the heap is trimmed.
// - free if done: a backend frees a closed connection once nothing it asked for is under way.

#include "http/loop/accept.hpp"
#include "http/loop/budget.hpp"
#include "http/loop/connection.hpp"
#include "http/loop/error.hpp"
#include "http/loop/spares.hpp"
#include "http/loop/ticketed_queue.hpp"
#include "http/protocol/router.hpp"
#include "http/protocol/session.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace http {

struct listener;

class loop {
public:
    loop(const loop&) = delete;
    loop& operator=(const loop&) = delete;
    virtual ~loop() = default;

    /// Sets up what the backend needs, on the thread that is to run the loop: a ring belongs to the
    /// thread that made it.
    [[nodiscard]] virtual std::optional<failure> open() = 0;

    /// Accepts on `l`, reporting to `to`, from here on, until accepting fails for good: then run()
    /// returns at once, with what failed. `shared`: other loops accept on it too. Called on this
    /// loop's thread before run(), once every loop is open.
    void listen(const listener& l, acceptor& to, bool shared);

    /// Runs on the calling thread until stopped: by stop_other() from another loop, which returns
    /// nothing; or when it fails for good: when accepting does, or when the backend's own wait does.
    /// Then it returns the call that failed and its error.
    std::optional<failure> run();

    /// Stops the loop `other`; called on this loop's thread once this loop has stopped.
    void stop_other(loop& other) noexcept { post_stop(other); }

    // What a connection asks of its loop. What it asks completes later, through the connection's own
    // handlers, called between the loop's events: never within the call that asked.

    /// Delivers what the peer sends to the connection's handlers, until paused or closed.
    void receive(connection& c);
    /// Delivers nothing more until receive() again; what arrives meanwhile waits in the socket.
    void pause(connection& c);
    /// Sends `bytes`, which stay in place until c.sent() has the result. `last`: the connection ends
    /// once they are out, and its end leaves with them; when its peer has ended its side already, the
    /// loop may close it with them, and then c.sent() is not called.
    void send(connection& c, std::string_view bytes, bool last);
    /// Ends the connection on the server's side, once its last reply is out: at once when the peer has
    /// ended its side; otherwise the write side is shut and the connection closed 500 ms later, or once
    /// the peer has ended its side (learnt at a check 10 ms on, or when it comes after that), what the
    /// peer sends meanwhile dropped. Closed at once, a socket the peer still sends to answers with a
    /// reset, which destroys whatever of the replies the peer has not read yet (RFC 9112, section 9.6).
    void end(connection& c);
    /// Closes the connection at once; it is freed once nothing it asked for is under way.
    void close(connection& c) noexcept;
    /// A session for a connection with requests in hand, and back once it has nothing more in hand:
    /// the loop keeps spares (spares.hpp), so that a busy loop does not allocate them per request.
    std::unique_ptr<session> take_session() { return spares_.take(); }
    void give_back(std::unique_ptr<session> s) noexcept { spares_.give_back(std::move(s)); }
    /// The spare sessions the loop holds now.
    std::size_t spare_sessions() const noexcept { return spares_.size(); }
    /// Counts a connection in, and out when it is freed. Once a crowd of connections has come and
    /// gone, the free heap pages that held them go back to the system after a second with nothing to
    /// do, and so does what the backend holds for them (memory_given_back()).
    void count_in() noexcept { spares_.count_in(); }
    void count_out() noexcept { spares_.count_out(); }
    /// Counts what `c` holds now, after each of its handlers. Over its budget the loop refuses the
    /// largest heads (connection::refuse_head()) and ends the largest stalled connections; short of
    /// memory, a connection with a partial head waits for memory before it reads on.
    void account(connection& c);
    /// Whether the loop is over its memory budget: then a connection reads nothing it need not.
    bool short_of_memory() const noexcept { return budget_.short_of_memory(); }

    /// The memory the loop's clients may make it hold, in its own memory and the kernel's: the whole
    /// budget, or what the other loops leave of a shared one (budget.hpp says what it does over it).
    void set_budget(std::size_t bytes) noexcept {
        budget_.set_limit(bytes);
        spares_.keep_within(bytes);
    }
    void share_budget(budget_pool& pool, std::size_t index) noexcept {
        budget_.share(pool, index);
        spares_.keep_within(pool.equal_share());
    }

protected:
    /// A loop serving with `routes`, whose backend accepts sockets with the accept4 `accept_flags`.
    loop(const router& routes, int accept_flags);

    // What the backend reports.

    /// Serves the accepted socket `fd` on this loop.
    void adopt(int fd) noexcept;
    /// The listener has connections waiting, as await_connections() asked to be told.
    void accept_ready() noexcept;
    /// Another loop has stopped this one: it stops at the end of the current wake.
    void stop_posted() noexcept { stopped_ = true; }
    /// The peer of `c` sent `bytes`, read into a buffer of the backend's own.
    void received_in_buffer(connection& c, std::string_view bytes) noexcept;
    /// Room for the next bytes of the peer of `c`, to read them in place; empty when `c` takes no
    /// more (closed, lingering, or failed for want of memory).
    std::span<char> input_space(connection& c) noexcept;
    /// The peer of `c` sent `n` bytes into input_space(c); 0: none had come after all.
    void received_in_place(connection& c, std::size_t n) noexcept;
    /// The peer of `c` ended its side (`failed` false), or reading failed.
    void ended(connection& c, bool failed) noexcept;
    /// The last send of `c` completed with `result`; 0 for one that waited for room in the socket
    /// (send_waits()) and has it now: the connection sends its bytes again.
    void sent(connection& c, io_result result) noexcept;
    /// The socket of `c` has no room for the send under way, which waits for it: the client reads its
    /// replies slower than they come, or not at all.
    void send_waits(connection& c) noexcept;
    /// The peer of `c`, watched by watch_for_peer_end(), may have ended its side or reset the connection.
    void peer_may_have_ended(connection& c) noexcept;
    /// Stops the loop for good at the end of the current wake: `why` failed, and nothing more can be
    /// served.
    void fail(failure why) noexcept {
        failed_ = why;
        stopped_ = true;
    }

    // What the backend supplies. Those that return false could not be done (no room to ask the
    // kernel): the loop then closes the connection.

    /// Stops the loop `to`, of the same backend, which reports stop_posted(); called by a loop that
    /// waits no more.
    virtual void post_stop(loop& to) noexcept = 0;
    /// Reports accept_ready() once, when connections wait on the listening socket `fd`, now or later;
    /// called each time the loop has taken all that waited, or its share of them. The kernel wakes one
    /// waiting loop for each connection that arrives, so that a busy loop leaves the next to one with
    /// time for it. A failure here ends the loop.
    [[nodiscard]] virtual std::optional<failure> await_connections(int fd) noexcept = 0;
    /// While the loop backs off, the connections that arrive wake the other loops, not this one, until
    /// it awaits them again.
    virtual void ignore_connections(int fd) noexcept = 0;
    /// A connection of this backend for the accepted socket `fd`; null when there is no memory.
    virtual connection* make_connection(int fd) noexcept = 0;
    /// Frees `c` if it is closed and nothing it asked for is under way; called where nothing refers to
    /// it any more.
    virtual void free_if_done(connection& c) noexcept = 0;
    /// Waits for events, at most `limit` when given, and reports them. False when the limit passed
    /// with nothing to report.
    virtual bool wait(std::optional<std::chrono::milliseconds> limit) noexcept = 0;
    /// Starts reading what the peer of `c` sends: delivered to received_in_place() or received_in_buffer()
    /// and ended(), or dropped while `c` lingers. `sparingly`: the loop is short of memory, and a backend
    /// that reads ahead should read little at a time.
    [[nodiscard]] virtual bool arm(connection& c, bool sparingly) noexcept = 0;
    /// Stops reading for `c`.
    [[nodiscard]] virtual bool disarm(connection& c) noexcept = 0;
    /// Stops reading for `c` and reporting anything of it, its peer's end included, until arm(c):
    /// what arrives meanwhile waits in its socket.
    [[nodiscard]] virtual bool mute(connection& c) noexcept = 0;
    /// While `c` reads nothing, reports peer_may_have_ended() when its peer ends its side or resets it.
    [[nodiscard]] virtual bool watch_for_peer_end(connection& c) noexcept = 0;
    /// Sends `bytes` on `c`, reporting sent(); `more`: held back for what follows, the end included.
    /// A send that finds no room in the socket reports send_waits(), then sent() with 0 once there is.
    [[nodiscard]] virtual bool transmit(connection& c, std::string_view bytes, bool more) noexcept = 0;
    /// How a backend carries out the last bytes of a connection.
    enum class last_bytes { refused, sending, closing };
    /// Sends the last bytes of `c`, whose peer has ended its side: `sending` as transmit() does, or
    /// `closing`, the socket closed by the backend as soon as they are out, without reporting sent().
    virtual last_bytes transmit_last(connection& c, std::string_view bytes) noexcept {
        return transmit(c, bytes, true) ? last_bytes::sending : last_bytes::refused;
    }
    /// Whether a lingering connection's check leaves what came to the receive it arms then, rather
    /// than reading it at once: the ring's first read of it runs within the submission of the wake's
    /// other operations, where a read at once would be a system call of its own for each connection.
    /// The receive drops what came as it drops what follows, and learns the peer's end as any read does.
    virtual bool check_by_receiving() const noexcept { return false; }
    /// Shuts the write side of `c`, where a linger begins: its end leaves behind the bytes sent before.
    virtual void shut_write(connection& c) noexcept;
    /// The backend's share of closing `c`: it reads for it no more, and frees it once it can.
    virtual void cancel_io(connection& c) noexcept = 0;
    /// The heap pages have gone back to the system, after a second with nothing to do: the backend may
    /// give back its own.
    virtual void memory_given_back() noexcept {}

    /// Reads and drops what waits in the socket `fd`: all of it, up to its peer's end or a failure, or
    /// a part when more keeps coming.
    enum class dropped { all, end, failure, more };
    static dropped drop_input(int fd) noexcept;

private:
    void back_off(std::chrono::milliseconds wait) noexcept;
    void hold(connection& c);
    void wait_for_memory(connection& c);
    void linger(connection& c);
    void check_linger(connection& c, std::chrono::steady_clock::time_point due) noexcept;
    void stop_lingering(connection& c) noexcept;
    void expire_lingers(std::chrono::steady_clock::time_point now) noexcept;
    std::optional<std::chrono::milliseconds> time_left(std::chrono::steady_clock::time_point now) const;
    bool input_pending(int fd) const noexcept;
    void stop_reading(connection& c);
    void end_for_memory(connection* current) noexcept;
    void abort(connection& c) noexcept;

    const int accept_flags_;
    bool stopped_ = false;
    std::optional<failure> failed_;

    int listener_ = -1;
    acceptor* acceptor_ = nullptr;
    bool listener_shared_ = false; // other loops accept on it too
    // While set, a temporary accept failure or a full budget is waited out: connections arriving
    // meanwhile go to the other loops, or wait.
    std::optional<std::chrono::steady_clock::time_point> back_off_until_;
    bool backlogged_ = false; // the budget keeps connections waiting in the listener's queue

    // The lingering connections not yet checked, each with the time of its check, and those checked,
    // each with the end of its linger; oldest first: all wait equally long, so that is also the order
    // in which their time runs out.
    ticketed_queue<connection, std::chrono::steady_clock::time_point> linger_checks_;
    ticketed_queue<connection, std::chrono::steady_clock::time_point> lingering_;

    // The memory held for clients: every connection's session and socket, and the spares.
    budget budget_;
    bool ending_for_memory_ = false;
    spares spares_; // counted in budget_
};

} // namespace http
