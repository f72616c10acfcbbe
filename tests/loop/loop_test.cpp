#include "http/loop/accept.hpp"
#include "http/loop/budget.hpp"
#include "http/loop/listener.hpp"
#include "http/loop/loop.hpp"
#include "http/protocol/router.hpp"
#include "http/protocol/session.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A backend that does no I/O. Its wait fails as told, or passes with nothing to report. It records what
// the core asks of it, for one connection over a socket pair, and completes each send whole when the
// test says so; the peer's end of the pair shows what reaches the wire of the socket's own end: the
// write side shut, or not.
class fake_backend final : public http::loop {
public:
    /// `closes_with_last_bytes`: a backend that closes a socket with its last bytes, as the ring does.
    explicit fake_backend(const http::router& routes, std::optional<http::failure> wait_fails = std::nullopt,
                          bool closes_with_last_bytes = false)
        : loop(routes, 0), wait_fails_(wait_fails), closes_with_last_bytes_(closes_with_last_bytes) {}
    ~fake_backend() override {
        delete made_;
        if (pair_[0] >= 0)
            ::close(pair_[0]);
        if (pair_[1] >= 0)
            ::close(pair_[1]);
    }

    using loop::ended;
    using loop::input_space;
    using loop::received_in_buffer;
    using loop::received_in_place;
    using loop::send_waits;
    using loop::sent;

    http::connection& connect() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
        adopt(pair_[0]);
        return *made_;
    }
    int peer() const { return pair_[1]; }

    /// Whether the check of a lingering connection leaves what came to the receive it arms, as the
    /// ring does.
    bool checks_by_receiving = false;

    /// Completes the send under way, if any, with `result`, and those it makes the connection ask for,
    /// whole, until none is under way.
    void complete_sends(std::optional<http::io_result> first = std::nullopt) {
        while (pending_) {
            const auto n = static_cast<http::io_result>(pending_->size());
            pending_.reset();
            sent(*made_, first.value_or(n));
            first.reset();
        }
    }

    /// Runs the loop through `waits` waits, each of which passes its time limit with nothing to
    /// report, and stops it at the next.
    void run_through(int waits) {
        waits_left_ = waits;
        (void)run();
    }

    std::vector<std::string> asked;

    std::optional<http::failure> open() override { return std::nullopt; }

protected:
    void post_stop(loop&) noexcept override {}
    std::optional<http::failure> await_connections(int) noexcept override { return std::nullopt; }
    void ignore_connections(int) noexcept override {}
    http::connection* make_connection(int fd) noexcept override {
        made_ = new (std::nothrow) http::connection(*this, fd);
        return made_;
    }
    void free_if_done(http::connection&) noexcept override {}
    bool wait(std::optional<std::chrono::milliseconds> limit) noexcept override {
        if (wait_fails_) {
            fail(*wait_fails_);
            return true;
        }
        if (waits_left_ < 0)
            return true;
        if (waits_left_-- == 0) {
            stop_posted();
            return true;
        }
        if (limit)
            std::this_thread::sleep_for(*limit);
        return false;
    }
    bool arm(http::connection&, bool) noexcept override { return record("arm"); }
    bool disarm(http::connection&) noexcept override { return record("disarm"); }
    bool mute(http::connection&) noexcept override { return record("mute"); }
    bool watch_for_peer_end(http::connection&) noexcept override { return record("watch end"); }
    bool transmit(http::connection&, std::string_view bytes, bool more) noexcept override {
        // Each reply stands as its status code.
        pending_ = bytes;
        std::string what = "send";
        for (auto at = bytes.find("HTTP/1.1 "); at != bytes.npos; at = bytes.find("HTTP/1.1 ", at + 1))
            what += " " + std::string(bytes.substr(at + 9, 3));
        return record(what + (more ? " and end" : ""));
    }
    last_bytes transmit_last(http::connection& c, std::string_view bytes) noexcept override {
        if (!closes_with_last_bytes_)
            return loop::transmit_last(c, bytes);
        (void)transmit(c, bytes, true);
        pending_.reset(); // no sent() follows
        asked.back() += ", then close the socket";
        return last_bytes::closing;
    }
    bool check_by_receiving() const noexcept override { return checks_by_receiving; }
    void cancel_io(http::connection&) noexcept override { record("close"); }

private:
    bool record(std::string what) {
        asked.push_back(std::move(what));
        return true;
    }

    const std::optional<http::failure> wait_fails_;
    const bool closes_with_last_bytes_;
    int pair_[2] = {-1, -1};
    http::connection* made_ = nullptr;
    std::optional<std::string_view> pending_;
    int waits_left_ = -1; // no limit: each wait returns at once
};

// Gives up on any failed accept, as the server does on one that is not temporary.
class giving_up final : public http::acceptor {
public:
    void accepted(int) noexcept override {}
    std::optional<std::chrono::milliseconds> failed(int) noexcept override { return std::nullopt; }
};

struct ending {
    const char* name;
    bool accepting;                          // listens on a socket that is not listening: accept4 fails
    std::optional<http::failure> wait_fails; // the backend's own wait fails so
    const char* fatal_line;                  // what the service logs as it exits
};

void PrintTo(const ending& e, std::ostream* os) { *os << e.name; }

class loop_end : public testing::TestWithParam<ending> {};

// The loop that accepts stops for good with the call that failed and its own error, never another's.
TEST_P(loop_end, names_the_call_that_failed_and_its_error) {
    const ending& row = GetParam();
    fake_backend l(http::default_router(), row.wait_fails);
    giving_up to;
    http::listener socket_not_listening;
    socket_not_listening.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(socket_not_listening.fd, 0);
    if (row.accepting) {
        l.listen(socket_not_listening, to, false);
    }
    const std::optional<http::failure> failed = l.run();
    ::close(socket_not_listening.fd);
    ASSERT_TRUE(failed);
    EXPECT_EQ(http::serving_error_text("0.0.0.0:8080", *failed), row.fatal_line);
}

INSTANTIATE_TEST_SUITE_P(
    cases, loop_end,
    testing::Values(ending{"accept", true, std::nullopt,
                           "accept tcp 0.0.0.0:8080: accept4: invalid argument"},
                    ending{"ring", false, http::failure{"io_uring_submit_and_wait", EBADF},
                           "accept tcp 0.0.0.0:8080: io_uring_submit_and_wait: bad file descriptor"},
                    ending{"epoll", false, http::failure{"epoll_wait", EINVAL},
                           "accept tcp 0.0.0.0:8080: epoll_wait: invalid argument"}),
    [](const testing::TestParamInfo<ending>& info) { return std::string(info.param.name); });

struct step {
    enum { bytes, bytes_in_place, peer_ends, read_fails, sent, send_fails, no_room, room } what;
    std::string_view text = {};
};

struct exchange {
    const char* name;
    std::vector<step> steps;             // what arrives, and how the sends under way complete
    std::vector<std::string> asked;      // what the core asks the backend, in order
    const char* ends;                    // "open", "lingering" (reading to drop) or "closed"
    bool shut;                           // the write side was shut: the peer has read the end
    bool closes_with_last_bytes = false; // the backend closes a socket with its last bytes
};

void PrintTo(const exchange& e, std::ostream* os) { *os << e.name; }

class connection_life : public testing::TestWithParam<exchange> {};

TEST_P(connection_life, asks_the_backend_in_order_and_ends_as_it_must) {
    const exchange& row = GetParam();
    const http::router no_routes; // every request is answered 404
    fake_backend l(no_routes, std::nullopt, row.closes_with_last_bytes);
    http::connection& c = l.connect();
    for (const step& s : row.steps) {
        switch (s.what) {
        case step::bytes:
            l.received_in_buffer(c, s.text);
            break;
        case step::bytes_in_place: {
            // As a backend that reads into the connection's own buffer: nothing is read where there is
            // no room.
            const std::span<char> space = l.input_space(c);
            if (space.size() >= s.text.size()) {
                std::memcpy(space.data(), s.text.data(), s.text.size());
                l.received_in_place(c, s.text.size());
            }
            break;
        }
        case step::peer_ends:
        case step::read_fails:
            l.ended(c, s.what == step::read_fails);
            break;
        case step::sent:
            l.complete_sends();
            break;
        case step::send_fails:
            l.complete_sends(-EPIPE);
            break;
        case step::no_room:
            l.send_waits(c);
            break;
        case step::room:
            l.complete_sends(0);
            break;
        }
    }
    EXPECT_EQ(l.asked, row.asked);
    EXPECT_STREQ(c.closed ? "closed" : c.lingering ? "lingering" : "open", row.ends);
    char byte;
    EXPECT_EQ(::recv(l.peer(), &byte, 1, MSG_DONTWAIT) == 0, row.shut);
}

constexpr std::string_view get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view two_gets = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view get_close = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
constexpr step sent{step::sent};

INSTANTIATE_TEST_SUITE_P(
    cases, connection_life,
    testing::Values(
        // Kept alive: it reads on, and its next request is served the same way.
        exchange{"keep_alive",
                 {{step::bytes, get}, sent, {step::bytes, get}, sent},
                 {"arm", "send 404", "send 404"},
                 "open",
                 false},
        // Requests that come together are answered together; those that come while a send is under
        // way wait for it.
        exchange{"keep_alive_read_in_place",
                 {{step::bytes_in_place, get}, sent, {step::bytes_in_place, get}, sent},
                 {"arm", "send 404", "send 404"},
                 "open",
                 false},
        exchange{"pipelined", {{step::bytes, two_gets}, sent}, {"arm", "send 404 404"}, "open", false},
        exchange{"while_sending",
                 {{step::bytes, get}, {step::bytes, get}, sent},
                 {"arm", "send 404", "send 404"},
                 "open",
                 false},
        // The end of a reply the connection ends after is held back to leave with its last bytes; once
        // they are out the socket lingers, left unread until its check (linger_check below), so that
        // what the peer still sends does not reset it.
        exchange{"connection_close", {{step::bytes, get_close}}, {"arm", "send 404 and end"}, "open", false},
        exchange{"connection_close_sent",
                 {{step::bytes, get_close}, sent},
                 {"arm", "send 404 and end", "mute"},
                 "lingering",
                 true},
        exchange{"rejected",
                 {{step::bytes, "GET /a HTTP/1.1\r\n\r\n"}, sent},
                 {"arm", "send 400 and end", "mute"},
                 "lingering",
                 true},
        // What the peer sends to a lingering connection is dropped, unanswered; its end closes it.
        exchange{"lingering_drops_input",
                 {{step::bytes, get_close}, sent, {step::bytes, get}},
                 {"arm", "send 404 and end", "mute"},
                 "lingering",
                 true},
        exchange{"lingering_gives_no_room_to_read_in_place",
                 {{step::bytes, get_close}, sent, {step::bytes_in_place, get}},
                 {"arm", "send 404 and end", "mute"},
                 "lingering",
                 true},
        exchange{"lingering_until_the_peer_ends",
                 {{step::bytes, get_close}, sent, {step::peer_ends}},
                 {"arm", "send 404 and end", "mute", "close"},
                 "closed",
                 true},
        // A peer that has ended its side is answered, the last reply carrying the end, then closed at
        // once: nothing more can come.
        exchange{"peer_ends_after_a_request",
                 {{step::bytes, get}, {step::peer_ends}, sent},
                 {"arm", "send 404", "close"},
                 "closed",
                 false},
        exchange{"peer_ends_while_sending",
                 {{step::bytes, get}, {step::bytes, get}, {step::peer_ends}, sent},
                 {"arm", "send 404", "send 404 and end", "close"},
                 "closed",
                 false},
        exchange{"peer_ends_while_sending_closed_with_the_last_bytes",
                 {{step::bytes, get}, {step::bytes, get}, {step::peer_ends}, sent},
                 {"arm", "send 404", "send 404 and end, then close the socket", "close"},
                 "closed",
                 false,
                 true},
        exchange{"peer_ends_before_any_request", {{step::peer_ends}}, {"arm", "close"}, "closed", false},
        exchange{"read_fails", {{step::read_fails}}, {"arm", "close"}, "closed", false},
        // A send that finds no room in the socket pauses the connection: what its client sends meanwhile
        // waits in the kernel, where it is counted, until the replies have gone. Then it reads on.
        exchange{"send_waits_for_room",
                 {{step::bytes, get}, {step::no_room}, {step::room}},
                 {"arm", "send 404", "disarm", "send 404", "arm"},
                 "open",
                 false},
        // A peer that has gone takes its connection with it, the replies still waiting too.
        exchange{"send_fails",
                 {{step::bytes, get}, {step::bytes, get}, {step::send_fails}},
                 {"arm", "send 404", "close"},
                 "closed",
                 false}),
    [](const testing::TestParamInfo<exchange>& info) { return std::string(info.param.name); });

struct linger_case {
    const char* name;
    std::string_view sent_after; // what the peer sends once it has read the reply
    bool peer_ends;              // then it ends its side
    std::vector<std::string> asked;
    const char* ends;
};

void PrintTo(const linger_case& c, std::ostream* os) { *os << c.name; }

class linger_check : public testing::TestWithParam<linger_case> {};

// A lingering connection's socket is left unread until its check, which drops what came: a peer whose
// end has come by then is closed, with nothing left unread that would reset it; any other is read on,
// until its end or the end of its linger.
TEST_P(linger_check, drops_what_came_and_closes_once_the_peer_has_ended) {
    const linger_case& row = GetParam();
    const http::router no_routes;
    fake_backend l(no_routes);
    http::connection& c = l.connect();
    l.received_in_buffer(c, get_close);
    l.complete_sends();
    ASSERT_TRUE(c.lingering);
    if (!row.sent_after.empty()) {
        ASSERT_EQ(::send(l.peer(), row.sent_after.data(), row.sent_after.size(), 0),
                  static_cast<ssize_t>(row.sent_after.size()));
    }
    if (row.peer_ends)
        ::shutdown(l.peer(), SHUT_WR);
    l.run_through(1); // the wait until the check
    EXPECT_EQ(l.asked, row.asked);
    EXPECT_STREQ(c.closed ? "closed" : c.lingering ? "lingering" : "open", row.ends);
    int unread = -1;
    EXPECT_EQ(::ioctl(c.fd, FIONREAD, &unread), 0);
    EXPECT_EQ(unread, 0);
}

INSTANTIATE_TEST_SUITE_P(
    cases, linger_check,
    testing::Values(
        linger_case{"peer_ended", "", true, {"arm", "send 404 and end", "mute", "close"}, "closed"},
        linger_case{
            "peer_sent_then_ended", get, true, {"arm", "send 404 and end", "mute", "close"}, "closed"},
        linger_case{
            "peer_sent_and_stays", get, false, {"arm", "send 404 and end", "mute", "arm"}, "lingering"},
        linger_case{"peer_silent", "", false, {"arm", "send 404 and end", "mute", "arm"}, "lingering"}),
    [](const testing::TestParamInfo<linger_case>& info) { return std::string(info.param.name); });

// A backend that checks by receiving reads on at the check, whatever came: its receive drops what
// comes, serving none of it, and the connection closes once the receive meets the peer's end.
TEST(linger_check_by_receiving, reads_on_and_closes_at_the_peer_end) {
    const http::router no_routes;
    fake_backend l(no_routes);
    l.checks_by_receiving = true;
    http::connection& c = l.connect();
    l.received_in_buffer(c, get_close);
    l.complete_sends();
    ::shutdown(l.peer(), SHUT_WR);
    l.run_through(1); // the wait until the check
    const std::vector<std::string> read_on{"arm", "send 404 and end", "mute", "arm"};
    EXPECT_EQ(l.asked, read_on);
    EXPECT_TRUE(c.lingering);
    l.received_in_buffer(c, get);
    EXPECT_EQ(l.asked, read_on);
    l.ended(c, false);
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(l.asked.back(), "close");
}

// A backend whose loop serves a crowd of idle connections over socket pairs and, in its first wake,
// closes and frees them all; then come `busy` wakes with something to do (other clients), one that
// passes with nothing to do, and a last that stops the loop. It counts what it is asked to give back,
// and when.
class crowd_backend final : public http::loop {
public:
    crowd_backend(const http::router& routes, int busy) : loop(routes, 0), busy_(busy) {}
    ~crowd_backend() override {
        for (const int fd : peers_)
            ::close(fd);
    }

    void connect(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
            peers_.push_back(pair[1]);
            adopt(pair[0]);
        }
    }

    int given_back = 0;            // memory_given_back() calls
    int given_back_while_busy = 0; // of them, those made before the wake with nothing to do
    std::optional<std::chrono::milliseconds> idle_wait; // the time limit of that wake

    std::optional<http::failure> open() override { return std::nullopt; }

protected:
    void post_stop(loop&) noexcept override {}
    std::optional<http::failure> await_connections(int) noexcept override { return std::nullopt; }
    void ignore_connections(int) noexcept override {}
    http::connection* make_connection(int fd) noexcept override {
        http::connection* c = new (std::nothrow) http::connection(*this, fd);
        if (c != nullptr)
            open_.push_back(c);
        return c;
    }
    void free_if_done(http::connection& c) noexcept override {
        if (c.closed) {
            ::close(c.fd);
            delete &c;
        }
    }
    bool wait(std::optional<std::chrono::milliseconds> limit) noexcept override {
        const int wake = wakes_++;
        if (wake == 0) {
            for (http::connection* c : open_) {
                close(*c);
                free_if_done(*c);
            }
            open_.clear();
            return true;
        }
        if (wake <= busy_)
            return true;
        if (wake == busy_ + 1) {
            given_back_while_busy = given_back;
            idle_wait = limit;
            return false;
        }
        fail({"wait", 0});
        return true;
    }
    bool arm(http::connection&, bool) noexcept override { return true; }
    bool disarm(http::connection&) noexcept override { return true; }
    bool mute(http::connection&) noexcept override { return true; }
    bool watch_for_peer_end(http::connection&) noexcept override { return true; }
    bool transmit(http::connection&, std::string_view, bool) noexcept override { return true; }
    void cancel_io(http::connection&) noexcept override {}
    void memory_given_back() noexcept override { ++given_back; }

private:
    std::vector<http::connection*> open_;
    std::vector<int> peers_;
    int busy_;
    int wakes_ = 0;
};

struct crowd {
    const char* name;
    std::size_t connections;
    std::size_t budget, loops; // the process's budget, shared by this many loops
    int busy;                  // wakes with something to do after the crowd has gone
    bool given_back;           // the backend is asked to give its memory back once they have gone
};

void PrintTo(const crowd& c, std::ostream* os) { *os << c.name; }

class crowd_end : public testing::TestWithParam<crowd> {};

// Once a crowd has gone, the backend gives its memory back after a second with nothing to do, not
// while the loop is busy; the loop then keeps the spares its share of the budget allows, up to 16.
TEST_P(crowd_end, gives_memory_back_once_idle_and_keeps_the_spares_its_share_allows) {
    const crowd& row = GetParam();
    crowd_backend l(http::default_router(), row.busy);
    http::budget_pool pool(row.budget, row.loops);
    l.share_budget(pool, 0);
    // Sessions the loop's clients gave back before: all kept, while they hold nothing.
    std::vector<std::unique_ptr<http::session>> taken;
    for (int i = 0; i < 16; ++i)
        taken.push_back(l.take_session());
    const std::size_t footprint = taken.front()->footprint();
    for (auto& s : taken)
        l.give_back(std::move(s));
    ASSERT_EQ(l.spare_sessions(), 16u);
    l.connect(row.connections);
    EXPECT_TRUE(l.run()); // stopped by its last wake
    EXPECT_EQ(l.given_back_while_busy, 0);
    EXPECT_EQ(l.given_back, row.given_back ? 1 : 0);
    if (row.given_back) {
        EXPECT_EQ(l.idle_wait, std::chrono::milliseconds(1000));
    }
    const std::size_t kept = std::min<std::size_t>(16, pool.equal_share() / 8 / footprint);
    EXPECT_EQ(l.spare_sessions(), row.given_back ? kept : 16u);
}

constexpr std::size_t MiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    cases, crowd_end,
    testing::Values(crowd{"a_few_connections_are_no_crowd", 31, 1024 * MiB, 1, 0, false},
                    crowd{"a_crowd_on_a_large_budget_keeps_16_spares", 32, 1024 * MiB, 1, 0, true},
                    crowd{"a_busy_loop_gives_back_once_idle", 32, 1024 * MiB, 1, 3, true},
                    crowd{"a_crowd_on_one_of_64_loops_sharing_4_MiB_keeps_fewer", 32, 4 * MiB, 64, 0, true},
                    crowd{"a_crowd_on_one_of_256_loops_sharing_1_MiB_keeps_none", 100, 1 * MiB, 256, 0,
                          true}),
    [](const testing::TestParamInfo<crowd>& info) { return std::string(info.param.name); });

} // namespace
