#include "http/loop/poller.hpp"

#include <asio/bind_allocator.hpp>

#include <cerrno>
#include <new>
#include <malloc.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace http {

poller::~poller() {
    batch_.close();
    while (pollable* p = first_) {
        detach(*p);
        p->on_event(p, 0);
    }
}

std::optional<error> poller::open() {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0)
        return error{"epoll_create1: " + describe(errno)};
    asio::error_code ec;
    set_.assign(fd, ec);
    if (ec) {
        ::close(fd);
        return error{describe(ec.value())};
    }
    batch_.open();
    wait();
    return std::nullopt;
}

void poller::attach(pollable& owner) {
    owner.prev = nullptr;
    owner.next = first_;
    if (first_)
        first_->prev = &owner;
    first_ = &owner;
}

void poller::detach(pollable& owner) {
    if (owner.prev)
        owner.prev->next = owner.next;
    else if (first_ == &owner)
        first_ = owner.next;
    if (owner.next)
        owner.next->prev = owner.prev;
    owner.prev = owner.next = nullptr;
}

int poller::add(int fd, pollable& owner, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLET;
    ev.data.ptr = &owner;
    return ::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

void poller::count_out() {
    constexpr std::size_t crowd_size = 1024;
    if (--connections_ == 0 && crowd_ >= crowd_size) {
        crowd_ = 0;
        ::malloc_trim(0);
    }
}

template <class T>
T* poller::wait_allocator<T>::allocate(std::size_t n) {
    // The reactor frees a wait's memory before it runs the wait's handler, which starts the next.
    if (n * sizeof(T) > sizeof owner->wait_memory_ || alignof(T) > alignof(std::max_align_t))
        throw std::bad_alloc(); // a type that does not fit fails on the first wait, at start
    return reinterpret_cast<T*>(owner->wait_memory_);
}

// The reactor re-arms the set each time this wait starts, so events left after a full batch are
// reported again at once.
void poller::wait() {
    set_.async_wait(asio::posix::stream_descriptor::wait_read,
                    asio::bind_allocator(wait_allocator<void>(this), [this](const asio::error_code& ec) {
                        if (ec)
                            return; // the loop is going away
                        dispatch();
                        wait();
                    }));
}

void poller::dispatch() noexcept {
    epoll_event events[256];
    const int n = ::epoll_wait(set_.native_handle(), events, 256, 0);
    dispatching_ = true;
    for (int i = 0; i < n; ++i) {
        auto* p = static_cast<pollable*>(events[i].data.ptr);
        p->on_event(p, events[i].events);
        complete_queued();
    }
    dispatching_ = false;
    batch_.complete();
}

} // namespace http
