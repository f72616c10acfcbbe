#include "http/loop/server.hpp"

#include "http/loop/accept.hpp"
#include "http/loop/budget.hpp"
#include "http/loop/cpu_limit.hpp"
#include "http/loop/epoll_loop.hpp"
#include "http/loop/listener.hpp"
#include "http/loop/log.hpp"
#include "http/loop/loop_count.hpp"
#include "http/loop/memory_limit.hpp"
#include "http/loop/process.hpp"
#include "http/loop/ring_loop.hpp"
#include "http/loop/socket_options.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace http {
namespace {

using namespace std::chrono_literals;

// One event loop per core the process may run on, all of the kind the host can run. The entry thread
// runs the first; each other loop has a thread of its own. Every loop accepts on the one listener, and
// the loops share nothing else but the memory budget and the acceptor: every connection lives on the
// loop that accepted it, from accept to close.
class loop_pool {
public:
    loop_pool() = default;
    loop_pool(const loop_pool&) = delete;
    loop_pool& operator=(const loop_pool&) = delete;
    ~loop_pool() {
        start(false); // threads still waiting to start end at once
        (void)stop_others();
        if (listener_set_ >= 0)
            ::close(listener_set_);
    }

    /// Stops the other loops and waits for their threads; called on the first loop's thread once it
    /// has stopped. Returns the failure of another loop that stopped the first, if one did.
    std::optional<failure> stop_others() noexcept {
        for (std::size_t i = 1; i < loops_.size(); ++i)
            if (std::exchange(running_[i], false))
                loops_.front()->stop_other(*loops_[i]);
        for (auto& t : threads_)
            if (t.joinable())
                t.join();
        for (const std::optional<failure>& f : failures_)
            if (f)
                return f;
        return std::nullopt;
    }

    /// Opens `n` loops serving with `routes`, each a ring or else an epoll twin, sharing the memory
    /// `budget` by need, to accept on `l` reporting to `to`: the first on the calling thread, then
    /// each other on a thread of its own, which then runs it. Everything a loop needs is opened before
    /// any loop accepts a connection: at the open-files limit a loop could not start serving later.
    /// Each other loop starts accepting once all are open; the first, when the caller listen()s on it.
    [[nodiscard]] std::optional<failure> open(std::size_t n, bool ring, const router& routes,
                                              std::uint64_t budget, const listener& l, acceptor& to) {
        if (ring) {
            std::optional<failure> f;
            if ((listener_set_ = ring_loop::open_listener_set(l.fd, f)) < 0)
                return f;
        }
        try {
            loops_.reserve(n);
            threads_.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                if (ring)
                    loops_.push_back(std::make_unique<ring_loop>(routes, listener_set_));
                else
                    loops_.push_back(std::make_unique<epoll_loop>(routes));
            }
            running_.assign(n, false);
            failures_.resize(n);
        } catch (const std::bad_alloc&) {
            return failure{"operator new", ENOMEM};
        }
        // One loop has the budget to itself; several share it by need.
        if (n == 1) {
            loops_[0]->set_budget(static_cast<std::size_t>(budget));
        } else {
            try {
                pool_ = std::make_unique<budget_pool>(static_cast<std::size_t>(budget), n);
            } catch (const std::bad_alloc&) {
                return failure{"operator new", ENOMEM};
            }
            for (std::size_t i = 0; i < n; ++i)
                loops_[i]->share_budget(*pool_, i);
        }
        // The first loop opens first: it is the one that stops the others, should any fail.
        if (auto f = loops_[0]->open())
            return f;
        std::vector<std::optional<failure>> failures(n);
        std::latch opened(static_cast<std::ptrdiff_t>(n - 1));
        for (std::size_t i = 1; i < n; ++i) {
            try {
                threads_.emplace_back([this, i, &failures, &opened, &l, &to] {
                    failures[i] = loops_[i]->open();
                    running_[i] = !failures[i];
                    const bool run = running_[i];
                    opened.count_down();
                    started_.wait();
                    if (!run || !go_)
                        return;
                    // A loop that fails for good can serve nothing more: it stops the first, which
                    // ends serving with its failure.
                    loops_[i]->listen(l, to, true);
                    failures_[i] = loops_[i]->run();
                    if (failures_[i])
                        loops_[i]->stop_other(first());
                });
            } catch (const std::system_error& e) {
                failures[i] = failure{"pthread_create", e.code().value()};
                opened.count_down();
            }
        }
        opened.wait();
        for (const std::optional<failure>& f : failures)
            if (f)
                return f;
        start(true);
        return std::nullopt;
    }

    /// The loop the entry thread runs.
    loop& first() { return *loops_.front(); }

private:
    // Lets the other loops' threads go on, to serve (`go`) or to end.
    void start(bool go) noexcept {
        if (std::exchange(started_once_, true))
            return;
        go_ = go;
        started_.count_down();
    }

    int listener_set_ = -1;             // where the rings wait for connections: closed once they are gone
    std::unique_ptr<budget_pool> pool_; // outlives the loops that share it
    std::vector<std::unique_ptr<loop>> loops_;
    std::vector<char> running_; // which loops run on threads of their own, and are not yet stopped
    std::vector<std::optional<failure>> failures_; // how each other loop failed, once its thread is joined
    std::vector<std::thread> threads_;
    std::latch started_{1}; // every loop is open, and the others may start
    bool go_ = false;       // set before started_ counts down
    bool started_once_ = false;
};

// What every loop reports its accepts to: each connection gets its options where the listener did not
// pass them on; a temporary failure backs off, in one wait for all the loops, and is logged; any other
// ends accepting. Called from every loop's thread.
class server_acceptor final : public acceptor {
public:
    explicit server_acceptor(const listener& l) : options_(l.fd), backoff_(l.address(), log) {}

    void accepted(int fd) noexcept override {
        backoff_.accepted();
        options_.accepted(fd);
    }

    std::optional<std::chrono::milliseconds> failed(int e) noexcept override {
        switch (retry_of(e)) {
        case accept_retry::immediately:
            return 0ms;
        case accept_retry::after_a_wait:
            return backoff_.failed(e, accept_backoff::clock::now());
        case accept_retry::never:
            break;
        }
        return std::nullopt;
    }

private:
    connection_options options_;
    accept_backoff backoff_;
};

} // namespace

error listen_and_serve(std::string_view address) {
    prepare_process();
    // Only the ":port" form is served: every local address, numeric port, no name lookup.
    const std::string_view port_text = address.substr(address.rfind(':') + 1);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (!address.starts_with(':') || port_text.empty() || ec != std::errc{} ||
        end != port_text.data() + port_text.size())
        return error{"listen tcp " + std::string(address) + ": invalid address"};

    const auto listen_error = [address](const failure& f) {
        return error{"listen tcp " + std::string(address) + ": " + f.text()};
    };
    listener l;
    if (auto f = open_listener(port, l))
        return listen_error(*f);

    std::optional<failure> failed;
    try {
        // Each loop is the ring where the host can run it, else the epoll twin; there are as many as the
        // cores, cut to what the open files and the budget carry.
        const bool ring = ring_loop::usable();
        const loop_cost cost = ring ? loop_cost{ring_loop::files, ring_loop::fixed_memory()}
                                    : loop_cost{epoll_loop::files, epoll_loop::fixed_memory()};
        const std::uint64_t budget = memory_budget(find_memory_limit());
        const std::size_t n = loop_count(usable_cores(), open_files_limit(), budget, cost);
        server_acceptor acceptor(l); // outlives the loops that report to it
        loop_pool loops;
        if (auto f = loops.open(n, ring, default_router(), budget, l, acceptor)) {
            ::close(l.fd);
            return listen_error(*f);
        }
        loops.first().listen(l, acceptor, n > 1);
        failed = loops.first().run();
        // The first loop stops when it fails, or when another has failed and stopped it.
        if (auto other = loops.stop_others(); !failed)
            failed = other;
    } catch (const std::bad_alloc&) {
        failed = failure{"operator new", ENOMEM};
    }
    ::close(l.fd);
    return error{failed ? serving_error_text(l.address(), *failed)
                        : "accept tcp " + l.address() + ": stopped"};
}

} // namespace http
