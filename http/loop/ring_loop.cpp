// The completion ring: each loop waits on one io_uring and on nothing else. The listener is watched by
// one multishot poll; each connection's reads are one multishot receive into a ring of buffers the
// loop provides, so that an idle connection holds no buffer; sends and the accept back-off are
// operations on the ring, the 500 ms linger a time limit on its wait, and accepted sockets reach the
// other loops as ring messages. Under load a wake is one system call, which submits the replies and
// waits for what comes next.

#include "http/loop/ring_loop.hpp"

#include "http/loop/connection.hpp"
#include "http/loop/listener.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http {
namespace {

constexpr unsigned submission_entries = 512;
constexpr unsigned completion_entries = 8192;
// Buffers the kernel reads into, returned as soon as their bytes are copied into a session. A read of
// more than one buffer's worth comes as several completions.
constexpr unsigned buffer_count = 256; // a power of two
constexpr unsigned buffer_size = 2048;
constexpr int buffer_group = 0;

// What a completion is for. For a connection's own operations: the connection's address with the
// operation in its low bits. Otherwise the low bits are all set, the kind is above them and a socket
// may be above that.
enum : std::uint64_t { op_recv = 0, op_send = 1, op_mask = 7 };
enum class purpose : std::uint64_t { ignored = 1, accept, back_off, arrived, handed, stop };

std::uint64_t data_of(connection& c, std::uint64_t op) { return reinterpret_cast<std::uint64_t>(&c) | op; }
std::uint64_t data_of(purpose k, int fd = 0) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(fd)) << 8 | static_cast<std::uint64_t>(k) << 3 |
           op_mask;
}
purpose purpose_of(std::uint64_t data) { return static_cast<purpose>((data >> 3) & 31); }
int fd_of(std::uint64_t data) { return static_cast<int>(static_cast<std::uint32_t>(data >> 8)); }

} // namespace

ring_loop::~ring_loop() {
    if (listener_set_ >= 0)
        ::close(listener_set_);
    if (open_)
        ::io_uring_queue_exit(&ring_);
    if (buffers_)
        ::munmap(buffers_, buffer_count * sizeof(io_uring_buf));
    if (buffer_memory_)
        ::munmap(buffer_memory_, std::size_t{buffer_count} * buffer_size);
}

bool ring_loop::open(std::string& failure) {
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
    if (r < 0) {
        failure = "io_uring_setup: " + describe(-r);
        return false;
    }
    open_ = true;
    void* ring = ::mmap(nullptr, buffer_count * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                        MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    void* memory = ::mmap(nullptr, std::size_t{buffer_count} * buffer_size, PROT_READ | PROT_WRITE,
                          MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (ring == MAP_FAILED || memory == MAP_FAILED) {
        failure = "mmap: " + describe(errno);
        if (ring != MAP_FAILED)
            ::munmap(ring, buffer_count * sizeof(io_uring_buf));
        if (memory != MAP_FAILED)
            ::munmap(memory, std::size_t{buffer_count} * buffer_size);
        return false;
    }
    buffers_ = static_cast<io_uring_buf_ring*>(ring);
    buffer_memory_ = static_cast<char*>(memory);
    ::io_uring_buf_ring_init(buffers_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uint64_t>(buffers_);
    reg.ring_entries = buffer_count;
    reg.bgid = buffer_group;
    if (const int r = ::io_uring_register_buf_ring(&ring_, &reg, 0); r < 0) {
        failure = "io_uring_register: " + describe(-r);
        return false;
    }
    for (unsigned i = 0; i < buffer_count; ++i)
        ::io_uring_buf_ring_add(buffers_, buffer_memory_ + std::size_t{i} * buffer_size, buffer_size,
                                static_cast<unsigned short>(i), ::io_uring_buf_ring_mask(buffer_count),
                                static_cast<int>(i));
    ::io_uring_buf_ring_advance(buffers_, buffer_count);
    return true;
}

void ring_loop::release_buffers() noexcept {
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

io_uring_sqe* ring_loop::sqe() {
    io_uring_sqe* s = next_sqe();
    if (s == nullptr)
        throw std::bad_alloc();
    return s;
}

void ring_loop::run() {
    while (!stopped_) {
        using std::chrono::milliseconds;
        // The wait ends when the first linger runs out, or after a second with nothing to do once
        // the heap has pages to give back.
        const std::optional<milliseconds> linger_left = expire_lingers();
        const bool trim = heap_trim_due() && !linger_left;
        int r;
        if (linger_left || trim) {
            const milliseconds wait = trim ? milliseconds(1000) : *linger_left;
            __kernel_timespec ts{wait.count() / 1000, wait.count() % 1000 * 1'000'000};
            io_uring_cqe* cqe = nullptr;
            r = ::io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
            if (r == -ETIME && trim) {
                trim_heap();
                release_buffers();
            }
        } else {
            r = ::io_uring_submit_and_wait(&ring_, 1);
        }
        if (r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY && r != -ETIME)
            return; // the ring itself failed: nothing more can be served
        unsigned head;
        unsigned seen = 0;
        io_uring_cqe* cqe;
        io_uring_for_each_cqe(&ring_, head, cqe) {
            complete(cqe->user_data, cqe->res, cqe->flags);
            ++seen;
        }
        ::io_uring_cq_advance(&ring_, seen);
    }
}

void ring_loop::complete(std::uint64_t data, int res, unsigned flags) noexcept {
    if ((data & op_mask) != op_mask) {
        connection& c = *reinterpret_cast<connection*>(data & ~std::uint64_t{op_mask});
        switch (data & op_mask) {
        case op_recv:
            received(c, res, flags);
            break;
        case op_send:
            --c.io.in_flight;
            if (!c.io.closed)
                c.sent(res);
            break;
        }
        release(c);
        return;
    }
    switch (purpose_of(data)) {
    case purpose::ignored:
        return;
    case purpose::accept:
        if (!(flags & IORING_CQE_F_MORE))
            watch_listener();
        accept_all();
        return;
    case purpose::back_off:
        backing_off_ = false;
        accept_all();
        return;
    case purpose::arrived:
        if (res >= 0)
            adopt(res);
        return;
    case purpose::handed:
        if (res < 0)
            ::close(fd_of(data)); // it never arrived
        return;
    case purpose::stop:
        stopped_ = true;
        return;
    }
}

void ring_loop::received(connection& c, int res, unsigned flags) noexcept {
    if (!(flags & IORING_CQE_F_MORE)) {
        c.io.armed = false;
        --c.io.in_flight;
    }
    if (flags & IORING_CQE_F_BUFFER) {
        const unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
        char* bytes = buffer_memory_ + std::size_t{id} * buffer_size;
        if (res > 0 && !c.io.closed && !c.io.lingering)
            c.received({bytes, static_cast<std::size_t>(res)});
        ::io_uring_buf_ring_add(buffers_, bytes, buffer_size, static_cast<unsigned short>(id),
                                ::io_uring_buf_ring_mask(buffer_count), 0);
        ::io_uring_buf_ring_advance(buffers_, 1);
    }
    if (c.io.closed)
        return;
    if (res == 0 || (res < 0 && res != -ENOBUFS && res != -ECANCELED)) {
        // The peer's end of stream, or a broken connection.
        if (c.io.lingering)
            close(c);
        else
            c.ended(res < 0);
        return;
    }
    // A receive stops when the buffers run out, or when it was cancelled to pause.
    if (!c.io.armed && c.io.receiving && !c.io.closed)
        arm_receive(c);
}

void ring_loop::arm_receive(connection& c) noexcept {
    io_uring_sqe* s = next_sqe();
    if (s == nullptr) {
        close(c);
        return;
    }
    ::io_uring_prep_recv_multishot(s, c.fd, nullptr, 0, 0);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = buffer_group;
    ::io_uring_sqe_set_data64(s, data_of(c, op_recv));
    c.io.armed = true;
    ++c.io.in_flight;
}

// The one place where a connection is freed: once it is closed and the last completion of what it
// asked for has come.
void ring_loop::release(connection& c) noexcept {
    if (!c.io.closed || c.io.in_flight != 0)
        return;
    if (!c.io.socket_closing) {
        // The socket closes with the next submission, its end leaving with what was sent last.
        if (io_uring_sqe* s = next_sqe()) {
            ::io_uring_prep_close(s, c.fd);
            ::io_uring_sqe_set_data64(s, data_of(purpose::ignored));
        } else {
            ::close(c.fd);
        }
    }
    delete &c;
}

// The ring watches the listener through an epoll set of its own and accepts with plain calls. A
// socket that an operation on a ring refers to when the process ends is released a moment after the
// process has gone, so a listener held by an accept on the ring would keep the port taken from a
// service started right after; the epoll set refers to it without holding it.
std::optional<std::string> ring_loop::listen(const listener& l, acceptor& to) {
    listener_ = l.fd;
    acceptor_ = &to;
    listener_set_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (listener_set_ < 0)
        return describe(errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (::epoll_ctl(listener_set_, EPOLL_CTL_ADD, listener_, &ev) != 0)
        return describe(errno);
    watch_listener();
    accept_all();
    return std::nullopt;
}

void ring_loop::watch_listener() noexcept {
    io_uring_sqe* s = next_sqe();
    if (s == nullptr) {
        stopped_ = true;
        return;
    }
    ::io_uring_prep_poll_multishot(s, listener_set_, POLLIN);
    ::io_uring_sqe_set_data64(s, data_of(purpose::accept));
}

void ring_loop::accept_all() noexcept {
    if (backing_off_ || stopped_)
        return;
    const std::optional<std::chrono::milliseconds> wait = accept_waiting(listener_, SOCK_CLOEXEC, *acceptor_);
    if (!wait) {
        stopped_ = true;
        return;
    }
    if (*wait == std::chrono::milliseconds(0))
        return; // the ring reports the next connection
    // Connections arriving during the wait wait for it to end.
    io_uring_sqe* s = next_sqe();
    if (s == nullptr)
        return; // the next connection to arrive tries again
    back_off_time_.tv_sec = wait->count() / 1000;
    back_off_time_.tv_nsec = wait->count() % 1000 * 1'000'000;
    ::io_uring_prep_timeout(s, &back_off_time_, 0, 0);
    ::io_uring_sqe_set_data64(s, data_of(purpose::back_off));
    backing_off_ = true;
}

void ring_loop::hand_over(loop& to, int fd) noexcept {
    io_uring_sqe* s = next_sqe();
    if (s == nullptr) {
        ::close(fd);
        return;
    }
    ::io_uring_prep_msg_ring(s, static_cast<ring_loop&>(to).ring_.ring_fd, static_cast<unsigned>(fd),
                             data_of(purpose::arrived), 0);
    ::io_uring_sqe_set_data64(s, data_of(purpose::handed, fd));
}

void ring_loop::stop_other(loop& other) noexcept {
    if (io_uring_sqe* s = next_sqe()) {
        ::io_uring_prep_msg_ring(s, static_cast<ring_loop&>(other).ring_.ring_fd, 0, data_of(purpose::stop), 0);
        ::io_uring_sqe_set_data64(s, data_of(purpose::ignored));
        ::io_uring_submit(&ring_);
    }
}

void ring_loop::receive(connection& c) {
    c.io.receiving = true;
    if (!c.io.armed)
        arm_receive(c);
}

void ring_loop::pause(connection& c) {
    c.io.receiving = false;
    if (c.io.armed) {
        io_uring_sqe* s = sqe();
        ::io_uring_prep_cancel64(s, data_of(c, op_recv), 0);
        ::io_uring_sqe_set_data64(s, data_of(purpose::ignored));
    }
}

void ring_loop::send(connection& c, std::string_view bytes, fate then) {
    if (then != fate::close) {
        io_uring_sqe* s = sqe();
        // What a connection ends after is held back for its end to leave with it, in one segment (RFC
        // 9293, section 3.10.4: a FIN may ride on the last data).
        ::io_uring_prep_send(s, c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | (then != fate::keep ? MSG_MORE : 0));
        ::io_uring_sqe_set_data64(s, data_of(c, op_send));
        ++c.io.in_flight;
        return;
    }
    // The last bytes of a connection that closes: its receive is cancelled, and its socket closes as
    // soon as they are all out, in the same submission.
    if (::io_uring_sq_space_left(&ring_) < 3)
        ::io_uring_submit(&ring_);
    if (::io_uring_sq_space_left(&ring_) < 3)
        throw std::bad_alloc();
    c.io.closed = true;
    c.io.receiving = false;
    c.io.socket_closing = true;
    if (c.io.armed) {
        io_uring_sqe* s = ::io_uring_get_sqe(&ring_);
        ::io_uring_prep_cancel64(s, data_of(c, op_recv), 0);
        ::io_uring_sqe_set_data64(s, data_of(purpose::ignored));
    }
    io_uring_sqe* s = ::io_uring_get_sqe(&ring_);
    ::io_uring_prep_send(s, c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_WAITALL | MSG_MORE);
    ::io_uring_sqe_set_data64(s, data_of(c, op_send));
    s->flags |= IOSQE_IO_HARDLINK;
    ++c.io.in_flight;
    s = ::io_uring_get_sqe(&ring_);
    ::io_uring_prep_close(s, c.fd);
    ::io_uring_sqe_set_data64(s, data_of(purpose::ignored));
}

void ring_loop::shut(connection& c) noexcept { ::shutdown(c.fd, SHUT_WR); }

void ring_loop::close(connection& c) noexcept {
    if (c.io.closed)
        return;
    c.io.closed = true;
    c.io.receiving = false;
    if (c.io.armed) {
        if (io_uring_sqe* s = next_sqe()) {
            ::io_uring_prep_cancel64(s, data_of(c, op_recv), 0);
            ::io_uring_sqe_set_data64(s, data_of(purpose::ignored));
        } else {
            ::shutdown(c.fd, SHUT_RDWR); // ends the receive all the same
        }
    }
    stop_lingering(c);
}

} // namespace http
