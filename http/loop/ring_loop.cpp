// The completion ring: each loop waits on one io_uring and on nothing else. Each ring waits for
// connections with a one-shot poll, and the kernel completes one ring's poll for each that arrives;
// each connection's reads are one multishot receive into a ring of buffers the loop provides, so that
// an idle connection holds no buffer; sends are operations on the ring, the loop's time limits a
// limit on its wait, and a loop that stops another sends it a ring message. Under load a wake is one
// system call, which submits the replies and waits for what comes next.

#include "http/loop/ring_loop.hpp"

#include "http/loop/connection.hpp"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utility>

namespace http {
namespace {

constexpr unsigned submission_entries = 512;
constexpr unsigned completion_entries = 8192;
// Buffers the kernel reads into, returned as soon as their bytes are copied into a session. A read of
// more than one buffer's worth comes as several completions.
constexpr unsigned buffer_count = 256; // a power of two
constexpr unsigned buffer_size = 2048;
constexpr int buffer_group = 0;

// A connection with what the ring keeps of it.
struct ring_connection final : connection {
    using connection::connection;
    std::uint8_t in_flight = 0;  ///< operations whose last completion has not come
    bool armed = false;          ///< a receive is under way
    bool watching_end = false;   ///< a poll for the peer's end is under way
    bool waits_room = false;     ///< a poll for room in the socket is under way, for a send
    bool socket_closing = false; ///< the socket's close is submitted
};

ring_connection& state(connection& c) { return static_cast<ring_connection&>(c); }

// What a completion is for. For a connection's own operations: the connection's address with the
// operation in its low bits. Otherwise the low bits are all set, and the kind is above them.
enum : std::uint64_t { op_recv = 0, op_send = 1, op_peer_end = 2, op_room = 3, op_mask = 7 };
enum class purpose : std::uint64_t { ignored = 1, accept, stop };

std::uint64_t data_of(connection& c, std::uint64_t op) { return reinterpret_cast<std::uint64_t>(&c) | op; }
std::uint64_t data_of(purpose k) { return static_cast<std::uint64_t>(k) << 3 | op_mask; }
purpose purpose_of(std::uint64_t data) { return static_cast<purpose>((data >> 3) & 31); }

} // namespace

bool ring_loop::usable() {
    // Multishot receives into provided buffers need Linux 6.0.
    int major = 0, minor = 0;
    if (utsname u{}; ::uname(&u) == 0)
        std::sscanf(u.release, "%d.%d", &major, &minor);
    if (major < 6)
        return false;
    io_uring ring{};
    if (::io_uring_queue_init(8, &ring, 0) != 0)
        return false; // refused: a seccomp filter, or kernel.io_uring_disabled
    bool usable = false;
    if (io_uring_probe* p = ::io_uring_get_probe_ring(&ring)) {
        usable = true;
        for (const int op : {IORING_OP_RECV, IORING_OP_SEND, IORING_OP_POLL_ADD, IORING_OP_CLOSE,
                             IORING_OP_ASYNC_CANCEL, IORING_OP_MSG_RING, IORING_OP_SHUTDOWN})
            usable = usable && ::io_uring_opcode_supported(p, op);
        ::io_uring_free_probe(p);
    }
    ::io_uring_queue_exit(&ring);
    return usable;
}

std::size_t ring_loop::fixed_memory() noexcept {
    return std::size_t{buffer_count} * (buffer_size + sizeof(io_uring_buf)) +
           submission_entries * (sizeof(io_uring_sqe) + sizeof(unsigned)) +
           completion_entries * sizeof(io_uring_cqe);
}

// Accepted sockets are blocking: the ring waits for them to be ready itself.
ring_loop::ring_loop(const router& routes, int listener_set)
    : loop(routes, SOCK_CLOEXEC), listener_set_(listener_set) {}

ring_loop::~ring_loop() {
    if (open_)
        ::io_uring_queue_exit(&ring_);
    if (buffers_)
        ::munmap(buffers_, buffer_count * sizeof(io_uring_buf));
    if (buffer_memory_)
        ::munmap(buffer_memory_, std::size_t{buffer_count} * buffer_size);
}

std::optional<failure> ring_loop::open() {
    // The kernel's share of the work of completions is run when this thread waits, rather than
    // whenever it interrupts the thread (Linux 6.1); before that, at the thread's next system call.
    io_uring_params params{};
    params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                   IORING_SETUP_CQSIZE;
    params.cq_entries = completion_entries;
    int r = ::io_uring_queue_init_params(submission_entries, &ring_, &params);
    if (r == -EINVAL) {
        params = {};
        params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_CQSIZE;
        params.cq_entries = completion_entries;
        r = ::io_uring_queue_init_params(submission_entries, &ring_, &params);
    }
    if (r < 0)
        return failure{"io_uring_setup", -r};
    open_ = true;
    // The ring's own descriptor registered with it (Linux 5.18): entering the ring takes no file
    // reference. liburing uses it from here on; where the kernel refuses, it enters by descriptor.
    (void)::io_uring_register_ring_fd(&ring_);
    // The kernel's worker threads for what it cannot run within a submission (the shutdowns): none of
    // them waits for long, so one at a time suffices, where the kernel would start up to four per CPU.
    unsigned workers[2] = {1, 1};
    (void)::io_uring_register_iowq_max_workers(&ring_, workers);
    void* ring = ::mmap(nullptr, buffer_count * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                        MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    void* memory = ::mmap(nullptr, std::size_t{buffer_count} * buffer_size, PROT_READ | PROT_WRITE,
                          MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (ring == MAP_FAILED || memory == MAP_FAILED) {
        const int e = errno;
        if (ring != MAP_FAILED)
            ::munmap(ring, buffer_count * sizeof(io_uring_buf));
        if (memory != MAP_FAILED)
            ::munmap(memory, std::size_t{buffer_count} * buffer_size);
        return failure{"mmap", e};
    }
    buffers_ = static_cast<io_uring_buf_ring*>(ring);
    buffer_memory_ = static_cast<char*>(memory);
    ::io_uring_buf_ring_init(buffers_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uint64_t>(buffers_);
    reg.ring_entries = buffer_count;
    reg.bgid = buffer_group;
    if (const int r = ::io_uring_register_buf_ring(&ring_, &reg, 0); r < 0)
        return failure{"io_uring_register", -r};
    for (unsigned i = 0; i < buffer_count; ++i)
        ::io_uring_buf_ring_add(buffers_, buffer_memory_ + std::size_t{i} * buffer_size, buffer_size,
                                static_cast<unsigned short>(i), ::io_uring_buf_ring_mask(buffer_count),
                                static_cast<int>(i));
    ::io_uring_buf_ring_advance(buffers_, buffer_count);
    return std::nullopt;
}

void ring_loop::memory_given_back() noexcept {
    // Every buffer is back in the ring between wakes, and the kernel fills them only in this thread's
    // own completion work, never alongside it, so their pages can be dropped now: they are zero-fill
    // pages again until the next bytes received fault them back in.
    ::madvise(buffer_memory_, std::size_t{buffer_count} * buffer_size, MADV_DONTNEED);
}

io_uring_sqe* ring_loop::next_sqe() noexcept {
    io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_);
    if (sqe == nullptr) {
        // The submission queue is full: what it holds goes to the kernel now.
        ::io_uring_submit(&ring_);
        sqe = ::io_uring_get_sqe(&ring_);
    }
    return sqe;
}

bool ring_loop::wait(std::optional<std::chrono::milliseconds> limit) noexcept {
    if (listener_wanted_ && !listener_armed_)
        arm_listener();
    int r;
    if (limit) {
        __kernel_timespec ts{limit->count() / 1000, limit->count() % 1000 * 1'000'000};
        io_uring_cqe* cqe = nullptr;
        r = ::io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
    } else {
        r = ::io_uring_submit_and_wait(&ring_, 1);
    }
    if (r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY && r != -ETIME) {
        // The ring itself failed: nothing more can be served.
        fail({limit ? "io_uring_submit_and_wait_timeout" : "io_uring_submit_and_wait", -r});
        return true;
    }
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring_, head, cqe) {
        complete(cqe->user_data, cqe->res, cqe->flags);
        ++seen;
    }
    ::io_uring_cq_advance(&ring_, seen);
    return seen > 0 || r != -ETIME;
}

void ring_loop::complete(std::uint64_t data, int res, unsigned flags) noexcept {
    if ((data & op_mask) != op_mask) {
        connection& c = *reinterpret_cast<connection*>(data & ~std::uint64_t{op_mask});
        if ((data & op_mask) == op_recv) {
            completed_receive(c, res, flags);
        } else if ((data & op_mask) == op_peer_end) {
            --state(c).in_flight;
            state(c).watching_end = false;
            if (res != -ECANCELED)
                peer_may_have_ended(c);
        } else if ((data & op_mask) == op_room) {
            --state(c).in_flight;
            state(c).waits_room = false;
            if (res != -ECANCELED)
                sent(c, 0); // room, or an error the next send meets
        } else {
            --state(c).in_flight;
            if (res == -EAGAIN)
                wait_for_room(c);
            else
                sent(c, res);
        }
        free_if_done(c);
        return;
    }
    switch (purpose_of(data)) {
    case purpose::ignored:
        return;
    case purpose::accept:
        listener_armed_ = false;
        listener_wanted_ = false; // until all that waits is taken
        if (res < 0 && res != -ECANCELED && res != -EINTR) {
            fail({"poll", -res}); // the loop could wait for connections no more
            return;
        }
        accept_ready();
        return;
    case purpose::stop:
        stop_posted();
        return;
    }
}

void ring_loop::completed_receive(connection& c, int res, unsigned flags) noexcept {
    ring_connection& rc = state(c);
    if (!(flags & IORING_CQE_F_MORE)) {
        rc.armed = false;
        --rc.in_flight;
    }
    if (flags & IORING_CQE_F_BUFFER) {
        const unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
        char* bytes = buffer_memory_ + std::size_t{id} * buffer_size;
        if (res > 0)
            received_in_buffer(c, {bytes, static_cast<std::size_t>(res)});
        ::io_uring_buf_ring_add(buffers_, bytes, buffer_size, static_cast<unsigned short>(id),
                                ::io_uring_buf_ring_mask(buffer_count), 0);
        ::io_uring_buf_ring_advance(buffers_, 1);
    }
    if (c.closed)
        return;
    if (res == 0 || (res < 0 && res != -ENOBUFS && res != -ECANCELED)) {
        ended(c, res < 0); // the peer's end of stream, or a broken connection
        return;
    }
    // A receive stops when the buffers run out, or when it was cancelled to pause.
    if (!rc.armed && c.receiving && !arm(c, short_of_memory()))
        close(c);
}

connection* ring_loop::make_connection(int fd) noexcept {
    return new (std::nothrow) ring_connection(*this, fd);
}

// The one place where a connection is freed: once it is closed and the last completion of what it
// asked for has come.
void ring_loop::free_if_done(connection& c) noexcept {
    ring_connection& rc = state(c);
    if (!c.closed || rc.in_flight != 0)
        return;
    if (!rc.socket_closing) {
        // The socket closes with the next submission, its end leaving with what was sent last.
        if (io_uring_sqe* s = next_sqe()) {
            ::io_uring_prep_close(s, c.fd);
            ::io_uring_sqe_set_data64(s, data_of(purpose::ignored));
        } else {
            ::close(c.fd);
        }
    }
    delete &rc;
}

// The rings wait for the listener through an epoll set that holds it. A socket that an operation on a
// ring refers to when the process ends is released a moment after the process has gone, so a listener
// held by a poll or an accept on the ring would keep the port taken from a service started right
// after; the epoll set refers to it without holding it. The set is one for all the rings, each
// polling it exclusively: the kernel completes one ring's poll for each connection (a ring's own set
// would be woken with every other's).
int ring_loop::open_listener_set(int fd, std::optional<failure>& out) {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) {
        out = failure{"epoll_create1", errno};
        return -1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (::epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) != 0) {
        out = failure{"epoll_ctl", errno};
        ::close(set);
        return -1;
    }
    return set;
}

// One-shot, so that a ring that has been woken leaves the next connection to the others until it has
// taken what waits; armed again, it takes its turn behind them, or completes at once while connections
// still wait. Should the ring take no more now, the next wait tries again.
std::optional<failure> ring_loop::await_connections(int) noexcept {
    listener_wanted_ = true;
    if (!listener_armed_)
        arm_listener();
    return std::nullopt;
}

void ring_loop::arm_listener() noexcept {
    io_uring_sqe* s = next_sqe();
    if (s == nullptr)
        return;
    ::io_uring_prep_poll_add(s, listener_set_, POLLIN | EPOLLEXCLUSIVE);
    ::io_uring_sqe_set_data64(s, data_of(purpose::accept));
    listener_armed_ = true;
}

// A ring message, completed in the other loop's ring. Sent at once: this loop waits no more, and
// nothing else would submit it.
void ring_loop::post_stop(loop& to) noexcept {
    io_uring_sqe* s = next_sqe();
    if (s == nullptr)
        return;
    ::io_uring_prep_msg_ring(s, static_cast<ring_loop&>(to).ring_.ring_fd, 0, data_of(purpose::stop), 0);
    ::io_uring_sqe_set_data64(s, data_of(purpose::ignored));
    ::io_uring_submit(&ring_);
}

// Short of memory, a receive takes one buffer and ends: a multishot receive could fill every buffer of
// the loop for one connection before it is paused.
bool ring_loop::arm(connection& c, bool sparingly) noexcept {
    ring_connection& rc = state(c);
    if (rc.armed)
        return true;
    io_uring_sqe* s = next_sqe();
    if (s == nullptr)
        return false;
    if (sparingly)
        ::io_uring_prep_recv(s, c.fd, nullptr, buffer_size, 0);
    else
        ::io_uring_prep_recv_multishot(s, c.fd, nullptr, 0, 0);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = buffer_group;
    ::io_uring_sqe_set_data64(s, data_of(c, op_recv));
    rc.armed = true;
    ++rc.in_flight;
    return true;
}

bool ring_loop::disarm(connection& c) noexcept {
    if (!state(c).armed)
        return true;
    io_uring_sqe* s = next_sqe();
    if (s == nullptr)
        return false;
    ::io_uring_prep_cancel64(s, data_of(c, op_recv), 0);
    ::io_uring_sqe_set_data64(s, data_of(purpose::ignored));
    return true;
}

// Nothing of `c` completes while it is muted: its receive is cancelled, and so is a poll for its peer's
// end, should one be under way.
bool ring_loop::mute(connection& c) noexcept {
    ring_connection& rc = state(c);
    if (rc.watching_end) {
        io_uring_sqe* s = next_sqe();
        if (s == nullptr)
            return false;
        ::io_uring_prep_cancel64(s, data_of(c, op_peer_end), 0);
        ::io_uring_sqe_set_data64(s, data_of(purpose::ignored));
    }
    return disarm(c);
}

// A send that finds no room in the socket completes at once with EAGAIN (MSG_DONTWAIT), rather than
// waiting inside the ring where the loop could not tell it from one about to complete: the loop learns
// that the client leaves its replies unread, and a poll tells when there is room again.
bool ring_loop::transmit(connection& c, std::string_view bytes, bool more) noexcept {
    io_uring_sqe* s = next_sqe();
    if (s == nullptr)
        return false;
    ::io_uring_prep_send(s, c.fd, bytes.data(), bytes.size(),
                         MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    ::io_uring_sqe_set_data64(s, data_of(c, op_send));
    ++state(c).in_flight;
    return true;
}

void ring_loop::wait_for_room(connection& c) noexcept {
    if (c.closed)
        return;
    io_uring_sqe* s = next_sqe();
    if (s == nullptr) {
        close(c);
        return;
    }
    ::io_uring_prep_poll_add(s, c.fd, POLLOUT);
    ::io_uring_sqe_set_data64(s, data_of(c, op_room));
    state(c).waits_room = true;
    ++state(c).in_flight;
    send_waits(c);
}

// The last bytes of a connection whose peer has ended: its socket closes as soon as they are all out,
// linked to them in the same submission. The loop closes the connection next, which cancels its
// receive; the room checked for is for that cancel too.
loop::last_bytes ring_loop::transmit_last(connection& c, std::string_view bytes) noexcept {
    if (::io_uring_sq_space_left(&ring_) < 3)
        ::io_uring_submit(&ring_);
    if (::io_uring_sq_space_left(&ring_) < 3)
        return last_bytes::refused;
    ring_connection& rc = state(c);
    io_uring_sqe* s = ::io_uring_get_sqe(&ring_);
    ::io_uring_prep_send(s, c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_WAITALL | MSG_MORE);
    ::io_uring_sqe_set_data64(s, data_of(c, op_send));
    s->flags |= IOSQE_IO_HARDLINK;
    ++rc.in_flight;
    s = ::io_uring_get_sqe(&ring_);
    ::io_uring_prep_close(s, c.fd);
    ::io_uring_sqe_set_data64(s, data_of(purpose::ignored));
    rc.socket_closing = true;
    return last_bytes::closing;
}

// A shutdown on the ring: the kernel cannot run one within the submission and hands it to the ring's
// worker thread, whose wake costs less than a system call for each lingering connection. The operation
// holds the socket from its submission on: a close submitted after it leaves the socket open until it
// has run.
void ring_loop::shut_write(connection& c) noexcept {
    io_uring_sqe* s = next_sqe();
    if (s == nullptr) {
        loop::shut_write(c);
        return;
    }
    ::io_uring_prep_shutdown(s, c.fd, SHUT_WR);
    ::io_uring_sqe_set_data64(s, data_of(purpose::ignored));
}

bool ring_loop::watch_for_peer_end(connection& c) noexcept {
    ring_connection& rc = state(c);
    if (rc.watching_end)
        return true;
    io_uring_sqe* s = next_sqe();
    if (s == nullptr)
        return false;
    ::io_uring_prep_poll_add(s, c.fd, POLLRDHUP);
    ::io_uring_sqe_set_data64(s, data_of(c, op_peer_end));
    rc.watching_end = true;
    ++rc.in_flight;
    return true;
}

// A poll for room may wait for ever on a client that reads nothing: it is cancelled with the others.
void ring_loop::cancel_io(connection& c) noexcept {
    ring_connection& rc = state(c);
    for (const auto& [under_way, op] :
         {std::pair{rc.watching_end, op_peer_end}, std::pair{rc.waits_room, op_room}}) {
        if (!under_way)
            continue;
        io_uring_sqe* s = next_sqe();
        if (s == nullptr) {
            ::shutdown(c.fd, SHUT_RDWR); // ends the polls and the receive all the same
            return;
        }
        ::io_uring_prep_cancel64(s, data_of(c, op), 0);
        ::io_uring_sqe_set_data64(s, data_of(purpose::ignored));
    }
    if (!rc.armed)
        return;
    if (!disarm(c))
        ::shutdown(c.fd, SHUT_RDWR); // ends the receive all the same
}

} // namespace http
