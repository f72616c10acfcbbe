/*
 * Sorts failed accepts by errno, spaces out the retries and words the errors. The wait is one
 * deadline and one delay under a lock, so threads failing together share it; a failure after the
 * deadline lengthens the delay, and reset clears both.
 */
#include "http/loop/accept.hpp"

#include "http/loop/error.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

namespace http {

using namespace std::chrono_literals;

accept_backoff::accept_backoff(std::string listener_address, std::function<void(std::string_view)> log)
    : address_(std::move(listener_address)), log_(std::move(log)) {}

void accept_backoff::reset() noexcept {
    const std::lock_guard<std::mutex> hold(lock_);
    delay_ = 0ms;
    until_ = {};
    // Relaxed order is enough: the flag only decides whether accepted() takes the lock, which
    // guards the delay and deadline.
    backing_off_.store(false, std::memory_order_relaxed);
}

std::chrono::milliseconds accept_backoff::failed(int errnum, clock::time_point now) noexcept {
    const std::lock_guard<std::mutex> hold(lock_);
    backing_off_.store(true, std::memory_order_relaxed);
    // Rounded up so that nobody retries early: with 7.5 ms left the caller waits 8 ms.
    if (now < until_)
        return std::chrono::ceil<std::chrono::milliseconds>(until_ - now); // another loop's wait runs
    delay_ = next_accept_delay(delay_);
    until_ = now + delay_;
    try {
        // Runs with lock_ held, so the log function must not call back into this object's
        // failed().
        log_("http: Accept error: " + accept_error_text(address_, errnum) + "; retrying in " +
             format_delay(delay_));
    } catch (const std::bad_alloc&) {
        // No memory for the line: the wait goes on without it.
    }
    return delay_;
}

accept_retry retry_of(int errnum) noexcept {
    switch (errnum) {
    case EINTR:
    case ECONNABORTED:
        return accept_retry::immediately;
    case EMFILE:
    case ENFILE:
    case ETIMEDOUT:
        return accept_retry::after_a_wait;
    default:
        return accept_retry::never;
    }
}

std::string accept_error_text(std::string_view listener_address, int errnum) {
    return serving_error_text(listener_address, failure{"accept4", errnum});
}

std::string serving_error_text(std::string_view listener_address, const failure& f) {
    std::string text = "accept tcp ";
    text.append(listener_address);
    text.append(": ");
    text.append(f.text());
    return text;
}

std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds previous) {
    if (previous == 0ms)
        return 5ms;
    // Gives 5, 10, 20 and so on to 640 ms, then 1000 instead of 1280.
    return std::min(previous * 2, std::chrono::milliseconds(1s));
}

std::string format_delay(std::chrono::milliseconds d) {
    // Only whole seconds are shortened: 1000 ms gives "1s", 1500 ms stays "1500ms".
    if (d >= 1s && d % 1s == 0ms)
        return std::to_string(d / 1s) + "s";
    return std::to_string(d.count()) + "ms";
}

} // namespace http
