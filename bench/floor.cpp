// The floor the service is measured against: a bare event loop of the same ring design that answers
// every request with one fixed reply, without parsing. It listens on TCP port 8080 and runs one
// io_uring per core it may run on. The first loop owns the listener and takes connections with a
// multishot accept, handing them to the loops in turn (to the others as ring messages). Each
// connection reads with a multishot receive from the loop's ring of provided buffers, counts the
// requests that ended ("\r\n\r\n") in what it received, gives the buffer back at once and sends one
// reply per request, all replies of one read in one send, one send in flight at a time. A request
// holding "Connection: close" is answered, then the connection is closed. Under load one wake is one
// io_uring_submit_and_wait: it submits the sends and waits for the next completions.
//
// With -r, the ring's own descriptor is registered with it, so that entering it takes no file
// reference, as the service does ("floor+" in bench/compare.py). With -p, the listener is opened with
// SO_REUSEPORT, so that several floors, one pinned to each core, share the port (bench/cores.py).
#include "bench/floor.hpp"

#include <liburing.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using floor_common::die;
using floor_common::open_listener;
using floor_common::reply;
using floor_common::usable_cores;

constexpr unsigned ring_entries = 1024;
constexpr unsigned completion_entries = 16384;
constexpr unsigned buffer_count = 512; // per loop, a power of two
constexpr unsigned buffer_size = 2048;
constexpr int buffer_group = 0;

bool register_ring = false; // -r

// What a completion is for: the low three bits of its user data. A connection's operations carry its
// address (aligned to 8) with the tag; the others carry a file descriptor above the tag.
enum tag : std::uint64_t { accept_op, handoff, handoff_sent, recv_op, send_op, ignored };
constexpr std::uint64_t tag_mask = 7;

std::uint64_t with_fd(int fd, tag t) { return std::uint64_t(unsigned(fd)) << 3 | t; }

struct connection {
    int fd;
    bool receiving = false; // the multishot receive is armed
    bool sending = false;   // a send is in flight: `out` from `sent` on
    bool closing = false;   // no more requests are taken; freed once nothing is in flight
    bool cancelled = false; // the receive's cancellation has been asked for
    bool released = false;  // the descriptor's close has been asked for
    floor_common::request_ends ends{};
    std::size_t sent = 0;
    std::string out{}, pending{}; // the replies in flight; those that wait for it
};

class loop {
public:
    loop(unsigned index, std::vector<int>& ring_fds) : index_(index), ring_fds_(ring_fds) {
        io_uring_params p{};
        p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
        p.cq_entries = completion_entries;
        if (int r = io_uring_queue_init_params(ring_entries, &ring_, &p); r < 0)
            die("io_uring_queue_init_params", -r);
        ring_fds_[index_] = ring_.ring_fd;
        if (register_ring && io_uring_register_ring_fd(&ring_) != 1)
            die("io_uring_register_ring_fd", EINVAL);
        // liburing 2.3 has no io_uring_setup_buf_ring: the ring of buffer entries is mapped here.
        // The buffers are touched at start so that the process's RSS holds the pool from the start.
        void* entries = ::mmap(nullptr, buffer_count * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        buffers_ = static_cast<char*>(std::aligned_alloc(4096, std::size_t(buffer_count) * buffer_size));
        if (entries == MAP_FAILED || !buffers_)
            die("buffers", ENOMEM);
        std::memset(buffers_, 0, std::size_t(buffer_count) * buffer_size);
        buf_ring_ = static_cast<io_uring_buf_ring*>(entries);
        io_uring_buf_ring_init(buf_ring_);
        io_uring_buf_reg reg{};
        reg.ring_addr = reinterpret_cast<std::uintptr_t>(buf_ring_);
        reg.ring_entries = buffer_count;
        reg.bgid = buffer_group;
        if (int r = io_uring_register_buf_ring(&ring_, &reg, 0); r < 0)
            die("io_uring_register_buf_ring", -r);
        for (unsigned i = 0; i < buffer_count; ++i)
            give_back(i);
    }

    void accept_on(int listener) {
        listener_ = listener;
        arm_accept();
    }

    [[noreturn]] void run() {
        for (;;) {
            if (int r = io_uring_submit_and_wait(&ring_, 1); r < 0 && r != -EINTR)
                die("io_uring_submit_and_wait", -r);
            unsigned head, seen = 0;
            io_uring_cqe* cqe;
            io_uring_for_each_cqe(&ring_, head, cqe) {
                complete(*cqe);
                ++seen;
            }
            io_uring_cq_advance(&ring_, seen);
        }
    }

private:
    io_uring_sqe* sqe() {
        io_uring_sqe* s = io_uring_get_sqe(&ring_);
        while (!s) {
            io_uring_submit(&ring_);
            s = io_uring_get_sqe(&ring_);
        }
        return s;
    }

    void give_back(unsigned id) {
        io_uring_buf_ring_add(buf_ring_, buffers_ + std::size_t(id) * buffer_size, buffer_size, id,
                              io_uring_buf_ring_mask(buffer_count), 0);
        io_uring_buf_ring_advance(buf_ring_, 1);
    }

    void arm_accept() {
        io_uring_sqe* s = sqe();
        io_uring_prep_multishot_accept(s, listener_, nullptr, nullptr, SOCK_CLOEXEC);
        io_uring_sqe_set_data64(s, accept_op);
    }

    void arm_recv(connection& c) {
        io_uring_sqe* s = sqe();
        io_uring_prep_recv_multishot(s, c.fd, nullptr, 0, 0);
        s->flags |= IOSQE_BUFFER_SELECT;
        s->buf_group = buffer_group;
        io_uring_sqe_set_data64(s, reinterpret_cast<std::uintptr_t>(&c) | recv_op);
        c.receiving = true;
    }

    // The last replies of a closing connection leave with its end: the receive is cancelled and the
    // send, held back with MSG_MORE, is linked to the close, so the FIN rides on the replies.
    void start_send(connection& c) {
        const bool last = c.closing && c.pending.empty();
        if (last) {
            if (io_uring_sq_space_left(&ring_) < 3)
                io_uring_submit(&ring_); // the linked pair must go in one submission
            cancel_recv(c);
        }
        io_uring_sqe* s = sqe();
        io_uring_prep_send(s, c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                           MSG_NOSIGNAL | (last ? MSG_MORE : 0));
        io_uring_sqe_set_data64(s, reinterpret_cast<std::uintptr_t>(&c) | send_op);
        c.sending = true;
        if (last) {
            s->flags |= IOSQE_IO_HARDLINK;
            release(c);
        }
    }

    void cancel_recv(connection& c) {
        if (!c.receiving || c.cancelled)
            return;
        io_uring_sqe* s = sqe();
        io_uring_prep_cancel64(s, reinterpret_cast<std::uintptr_t>(&c) | recv_op, 0);
        io_uring_sqe_set_data64(s, ignored);
        s->flags |= IOSQE_CQE_SKIP_SUCCESS;
        c.cancelled = true;
    }

    void release(connection& c) {
        io_uring_sqe* s = sqe();
        io_uring_prep_close(s, c.fd);
        io_uring_sqe_set_data64(s, ignored);
        s->flags |= IOSQE_CQE_SKIP_SUCCESS;
        c.released = true;
    }

    // The first loop hands accepted connections to the loops in turn.
    void hand_out(int fd) {
        const unsigned to = next_++ % ring_fds_.size();
        if (to == index_)
            return adopt(fd);
        io_uring_sqe* s = sqe();
        io_uring_prep_msg_ring(s, ring_fds_[to], unsigned(fd), handoff, 0);
        io_uring_sqe_set_data64(s, with_fd(fd, handoff_sent));
        s->flags |= IOSQE_CQE_SKIP_SUCCESS;
    }

    void adopt(int fd) { arm_recv(*new connection{fd}); }

    // Stops taking requests; the connection is freed once its receive and send have ended.
    void close(connection& c) {
        c.closing = true;
        cancel_recv(c);
        free_if_done(c);
    }

    void free_if_done(connection& c) {
        if (!c.closing || c.receiving || c.sending)
            return;
        if (!c.released)
            release(c);
        delete &c;
    }

    void received(connection& c, const char* p, std::size_t n) {
        if (c.closing)
            return;
        const unsigned ends = c.ends.count(p, n);
        if (!ends)
            return;
        std::string& to = c.sending ? c.pending : c.out;
        // Answered, then closed once the replies are out.
        c.closing = ::memmem(p, n, "Connection: close", 17) != nullptr;
        for (unsigned i = 0; i < ends; ++i)
            to.append(c.closing && i + 1 == ends ? reply_.close() : reply_.keep());
        if (!c.sending)
            start_send(c);
    }

    void complete(const io_uring_cqe& cqe) {
        const std::uint64_t data = cqe.user_data;
        const bool more = cqe.flags & IORING_CQE_F_MORE;
        switch (data & tag_mask) {
        case accept_op:
            if (cqe.res >= 0)
                hand_out(cqe.res);
            if (!more)
                arm_accept();
            return;
        case handoff: // a connection from the first loop; res is its descriptor
            return adopt(cqe.res);
        case handoff_sent: // only when it failed
            ::close(int(data >> 3));
            return;
        case ignored:
            return;
        }
        connection& c = *reinterpret_cast<connection*>(data & ~tag_mask);
        if ((data & tag_mask) == recv_op) {
            if (cqe.flags & IORING_CQE_F_BUFFER) {
                const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
                if (cqe.res > 0)
                    received(c, buffers_ + std::size_t(id) * buffer_size, std::size_t(cqe.res));
                give_back(id);
            }
            if (more)
                return;
            c.receiving = false;
            if (cqe.res == 0 || (cqe.res < 0 && cqe.res != -ENOBUFS))
                return close(c); // the end of the stream, an error, or the cancellation
            if (!c.closing)
                return arm_recv(c); // out of buffers, or the kernel ended it: armed again
            return free_if_done(c);
        }
        // A send ended.
        c.sending = false;
        if (cqe.res < 0 || c.released)
            return close(c); // an error, or the last send, which took the descriptor's close with it
        c.sent += std::size_t(cqe.res);
        if (c.sent < c.out.size())
            return start_send(c);
        c.sent = 0;
        if (!c.pending.empty()) {
            c.out.swap(c.pending);
            c.pending.clear();
            return start_send(c);
        }
        // An idle connection holds no buffer.
        c.out.clear();
        c.out.shrink_to_fit();
        c.pending.shrink_to_fit();
        if (c.closing)
            close(c);
    }

    unsigned index_;
    std::vector<int>& ring_fds_;
    io_uring ring_{};
    io_uring_buf_ring* buf_ring_ = nullptr;
    char* buffers_ = nullptr;
    int listener_ = -1;
    unsigned next_ = 0;
    reply reply_;
};

} // namespace

int main(int argc, char** argv) {
    bool reuse_port = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-r")
            register_ring = true;
        else if (arg == "-p")
            reuse_port = true;
        else
            die("usage: floor [-r] [-p]", EINVAL);
    }
    const int listener = open_listener(0, reuse_port);
    const unsigned n = usable_cores();
    std::vector<int> ring_fds(n, -1);
    std::latch ready(n);
    // Each ring is made on the thread that submits to it (IORING_SETUP_SINGLE_ISSUER), and no loop
    // runs before every ring exists, since the first loop sends connections to all of them.
    const auto serve = [&](unsigned i) {
        loop l(i, ring_fds);
        if (i == 0)
            l.accept_on(listener);
        ready.arrive_and_wait();
        l.run();
    };
    std::vector<std::thread> others;
    for (unsigned i = 1; i < n; ++i)
        others.emplace_back(serve, i);
    serve(0);
}
