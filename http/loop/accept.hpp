#pragma once
// Accepting: what the loops report the connections they accept to, and how a failed accept is retried
// and logged.

#include "http/loop/error.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace http {

/// What every loop that accepts on one listener reports to, from its own thread: so shared by them all,
/// and safe to call from any.
class acceptor {
public:
    virtual ~acceptor() = default;
    /// A connection was accepted as `fd`; the loop that accepted it serves it next.
    virtual void accepted(int fd) noexcept = 0;
    /// An accept failed with `errnum`: the wait before the next attempt (zero: at once), or nothing when
    /// accepting has failed for good.
    virtual std::optional<std::chrono::milliseconds> failed(int errnum) noexcept = 0;
};

/// The wait after a temporary accept failure, one for the whole process. At the open-files limit every
/// loop's accept fails at once, and they wait together: the first failure once no wait runs starts the
/// next one and logs it ("http: Accept error: accept tcp [::]:8080: accept4: too many open files;
/// retrying in 5ms"), and a loop whose accept fails while it runs waits out its rest, silently. The
/// waits are 5 ms, doubling for each further one in a row, at most 1 s; a connection accepted by any
/// loop starts them afresh. Safe to call from any thread; a connection accepted with no wait running
/// costs one load.
class accept_backoff {
public:
    using clock = std::chrono::steady_clock;

    /// Backs off accepting on the listener at `listener_address`, writing its lines through `log`.
    accept_backoff(std::string listener_address, std::function<void(std::string_view)> log);

    /// A connection was accepted: the next failure waits 5 ms again.
    void accepted() noexcept {
        if (backing_off_.load(std::memory_order_relaxed))
            reset();
    }
    /// An accept failed with the temporary error `errnum` at `now`: how long to wait before the next.
    std::chrono::milliseconds failed(int errnum, clock::time_point now) noexcept;

private:
    void reset() noexcept;

    const std::string address_;
    const std::function<void(std::string_view)> log_;
    std::atomic<bool> backing_off_{false}; // a failure since the last connection accepted
    std::mutex lock_;
    std::chrono::milliseconds delay_{0}; // the last wait, under lock_
    clock::time_point until_{};          // the end of the last wait, under lock_
};

/// Whether a failed accept is worth retrying: at once for an interrupted call or a connection aborted
/// before it was taken (`immediately`), after a wait where descriptors or connections ran out
/// (`after_a_wait`); never for any other error.
enum class accept_retry { never, immediately, after_a_wait };
accept_retry retry_of(int errnum) noexcept;

/// The text of a failed accept: "accept tcp [::]:8080: accept4: too many open files".
std::string accept_error_text(std::string_view listener_address, int errnum);
/// The error that ends serving, whichever call of a loop failed: "accept tcp [::]:8080: epoll_wait: bad
/// file descriptor".
std::string serving_error_text(std::string_view listener_address, const failure& f);

/// The back-off before retrying a temporary accept failure: 5 ms after the first, doubling after each
/// further one in a row, at most 1 s.
std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds previous);

/// A delay as log lines write it: "5ms", "640ms", "1s".
std::string format_delay(std::chrono::milliseconds d);

} // namespace http
