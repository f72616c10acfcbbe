#pragma once
// A loop's socket reads and writes, gathered while the loop handles the events of one wake and handed
// to the kernel together through an io_uring: one system call for the whole batch, where each read and
// each write would otherwise be one of its own.
//
// Every call is queued non-blocking (MSG_DONTWAIT): the kernel completes each while it takes the batch,
// with the result the plain call would have had, EAGAIN included, and nothing stays in flight between
// wakes. Where io_uring cannot be set up (Linux before 5.18, or a seccomp filter that refuses it)
// nothing is queued and the callers make the plain calls.

#include <liburing.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace http {

struct pollable;

class batch {
public:
    /// The most calls a loop lets wait in its batch: it completes the batch once that many are queued.
    /// Each connection with a call queued holds its session and buffers, and a loop keeps that many
    /// spare, so that a busy loop does not allocate them anew for every request.
    static constexpr unsigned limit = 16;

    batch() = default;
    batch(const batch&) = delete;
    batch& operator=(const batch&) = delete;
    ~batch();

    /// Sets up the ring. Batching stays off if that fails.
    void open();
    /// Takes the ring down, with any call still in it: before the buffers of its calls are freed.
    void close();

    /// Queue a read into `space`, or a send of `data` (with send `flags`), on socket `fd` for `owner`; its
    /// on_done gets the call's result (bytes, or -errno) from complete(). False if nothing was queued
    /// (batching off, or the batch full): the caller makes the call itself.
    bool queue_recv(pollable& owner, int fd, std::span<char> space);
    bool queue_send(pollable& owner, int fd, std::string_view data, int flags);

    /// Whether `limit` calls are queued.
    bool full() const { return in_flight_ >= limit; }

    /// Hands the queued calls to the kernel and their results to their owners, again and again until
    /// the owners queue nothing more.
    void complete();

private:
    io_uring_sqe* next();

    io_uring ring_{};
    bool open_ = false;
    unsigned in_flight_ = 0; // queued calls whose results have not been handed out yet
};

} // namespace http
