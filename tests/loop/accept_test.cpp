/*
 * Checks how failed accepts are worded, timed and sorted into those retried and those not. The
 * table-driven part replays failures and successes against one accept_backoff, which returns the
 * wait for each failure and passes its log lines to a callback. Times are handed in as offsets
 * from a single clock reading, so no case sleeps and the results don't depend on how fast the test
 * runs.
 */
#include "http/loop/accept.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

TEST(Accept, AcceptErrorText) {
    EXPECT_EQ(http::accept_error_text("[::]:8080", EMFILE),
              "accept tcp [::]:8080: accept4: too many open files");
    EXPECT_EQ(http::accept_error_text("0.0.0.0:8080", ENFILE),
              "accept tcp 0.0.0.0:8080: accept4: too many open files in system");
}

TEST(Accept, AcceptBackOff) {
    const char* want[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
    std::chrono::milliseconds d{0};
    for (const char* w : want) {
        d = http::next_accept_delay(d);
        EXPECT_EQ(http::format_delay(d), w);
    }
}

// Which loop fails or accepts, and when: several loops share one wait, logged once, and a connection
// accepted by any starts the waits afresh.
struct backoff_event {
    // Counted from the start of the case, not from the event before, and listed in ascending
    // order.
    int at_ms;
    enum { fails, accepts } what;
    // What is left of the wait in progress, or a whole new wait if none is: a failure at 1 ms,
    // within a 5 ms wait begun at 0, expects 4.
    int want_wait_ms = 0; // for a failure
};

struct backoff_case {
    // Also serves as the GoogleTest case name, so it may hold only letters, digits and underscores
    // and must be unique in the suite.
    const char* name;
    std::vector<backoff_event> events;
    // Shorter than the list of failures where several share a wait, since only the failure that
    // starts one is logged.
    std::vector<std::string> lines; // the waits logged, in order
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const backoff_case& c, std::ostream* os) { *os << c.name; }

class backoff : public testing::TestWithParam<backoff_case> {};

TEST_P(backoff, waits_once_for_every_loop) {
    const backoff_case& row = GetParam();
    std::vector<std::string> lines;
    // The callback gets a view, so each line is copied into a string that can still be compared
    // after the call. `lines` is declared first and so outlives the object that refers to it.
    http::accept_backoff b("[::]:8080", [&lines](std::string_view line) { lines.emplace_back(line); });
    const auto start = http::accept_backoff::clock::now();
    for (const backoff_event& e : row.events) {
        const auto now = start + std::chrono::milliseconds(e.at_ms);
        if (e.what == backoff_event::accepts)
            b.accepted();
        else
            EXPECT_EQ(b.failed(EMFILE, now).count(), e.want_wait_ms) << "at " << e.at_ms << " ms";
    }
    // Whole vectors are compared, so a missing, extra or misplaced line fails the case as well as
    // a wrong one.
    std::vector<std::string> want;
    for (const std::string& wait : row.lines)
        want.push_back(
            "http: Accept error: accept tcp [::]:8080: accept4: too many open files; retrying in " + wait);
    EXPECT_EQ(lines, want);
}

using ev = backoff_event;
// A failure exactly when a wait ends starts the next one: at 5 ms the first wait is over, so 10 ms
// begin and run to 15. In the reset case the accept at 7 ms drops that wait, the failure at 8
// starts again with 5 ms, until 13, and the one at 13 doubles it to 10.
INSTANTIATE_TEST_SUITE_P(
    cases, backoff,
    testing::Values(
        backoff_case{"one_loop_doubles_to_a_second",
                     {{0, ev::fails, 5},
                      {5, ev::fails, 10},
                      {15, ev::fails, 20},
                      {35, ev::fails, 40},
                      {75, ev::fails, 80},
                      {155, ev::fails, 160},
                      {315, ev::fails, 320},
                      {635, ev::fails, 640},
                      {1275, ev::fails, 1000},
                      {2275, ev::fails, 1000}},
                     {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"}},
        // Four loops fail at once: the first starts the wait, the others wait out its rest, silently.
        backoff_case{"loops_failing_together_share_a_wait",
                     {{0, ev::fails, 5},
                      {0, ev::fails, 5},
                      {1, ev::fails, 4},
                      {4, ev::fails, 1},
                      {5, ev::fails, 10},
                      {6, ev::fails, 9},
                      {14, ev::fails, 1},
                      {15, ev::fails, 20}},
                     {"5ms", "10ms", "20ms"}},
        // A connection accepted anywhere, even while another loop waits, starts the waits afresh.
        backoff_case{"a_connection_on_any_loop_resets",
                     {{0, ev::fails, 5},
                      {5, ev::fails, 10},
                      {7, ev::accepts},
                      {8, ev::fails, 5},
                      {9, ev::fails, 4},
                      {13, ev::fails, 10}},
                     {"5ms", "10ms", "5ms", "10ms"}},
        backoff_case{"accepting_without_failures_logs_nothing", {{0, ev::accepts}, {1, ev::accepts}}, {}}),
    [](const testing::TestParamInfo<backoff_case>& info) { return std::string(info.param.name); });

TEST(Accept, WhichFailuresAreRetried) {
    EXPECT_EQ(http::retry_of(EINTR), http::accept_retry::immediately);
    EXPECT_EQ(http::retry_of(ECONNABORTED), http::accept_retry::immediately);
    // Running out of descriptors can pass once some are closed, so these are worth another try,
    // but not at once, which would spin.
    for (const int e : {EMFILE, ENFILE, ETIMEDOUT})
        EXPECT_EQ(http::retry_of(e), http::accept_retry::after_a_wait) << e;
    // These say the listening socket itself is unusable, so repeating the call can't help.
    for (const int e : {EINVAL, EBADF, ENOTSOCK})
        EXPECT_EQ(http::retry_of(e), http::accept_retry::never) << e;
}
