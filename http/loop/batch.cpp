#include "http/loop/batch.hpp"

#include "http/loop/poller.hpp"

#include <cerrno>
#include <sys/socket.h>

namespace http {
namespace {

// Room for a full batch, and for the calls of connections started while it fills.
constexpr unsigned ring_entries = 4 * batch::limit;

} // namespace

batch::~batch() { close(); }

void batch::close() {
    if (open_)
        ::io_uring_queue_exit(&ring_);
    open_ = false;
    in_flight_ = 0;
}

void batch::open() {
    // Only kernels that know IORING_SETUP_SUBMIT_ALL (Linux 5.18 on) are used: there a non-blocking
    // read or send that finds the socket not ready fails at once with EAGAIN, where older ones could
    // keep it waiting for readiness. The flag itself lets one failed call not hold back the rest.
    io_uring_params params{};
    params.flags = IORING_SETUP_SUBMIT_ALL;
    open_ = ::io_uring_queue_init_params(ring_entries, &ring_, &params) == 0;
}

io_uring_sqe* batch::next() {
    if (!open_)
        return nullptr;
    io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_);
    if (sqe)
        ++in_flight_;
    return sqe;
}

bool batch::queue_recv(pollable& owner, int fd, std::span<char> space) {
    io_uring_sqe* sqe = next();
    if (!sqe)
        return false;
    ::io_uring_prep_recv(sqe, fd, space.data(), space.size(), MSG_DONTWAIT);
    ::io_uring_sqe_set_data(sqe, &owner);
    return true;
}

bool batch::queue_send(pollable& owner, int fd, std::string_view data, int flags) {
    io_uring_sqe* sqe = next();
    if (!sqe)
        return false;
    ::io_uring_prep_send(sqe, fd, data.data(), data.size(), flags | MSG_DONTWAIT);
    ::io_uring_sqe_set_data(sqe, &owner);
    return true;
}

void batch::complete() {
    while (in_flight_ > 0) {
        if (::io_uring_sq_ready(&ring_) > 0) {
            const int r = ::io_uring_submit(&ring_);
            if (r == -EINTR)
                continue;
            if (r < 0)
                return; // out of kernel memory: left queued for the next wake
        }
        io_uring_cqe* cqe = nullptr;
        // Non-blocking calls complete as the kernel takes them; should one still be running, its
        // result is a moment away and waited for, so that nothing stays in flight between wakes.
        if (::io_uring_peek_cqe(&ring_, &cqe) != 0) {
            const int r = ::io_uring_wait_cqe(&ring_, &cqe);
            if (r == -EINTR)
                continue;
            if (r < 0)
                return; // left for the next wake
        }
        do {
            auto* owner = static_cast<pollable*>(::io_uring_cqe_get_data(cqe));
            const int result = cqe->res;
            ::io_uring_cqe_seen(&ring_, cqe);
            --in_flight_;
            owner->on_done(owner, result); // may queue more
        } while (::io_uring_peek_cqe(&ring_, &cqe) == 0);
    }
}

} // namespace http
