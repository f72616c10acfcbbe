#include "http/loop/accept.hpp"
#include "http/loop/listener.hpp"
#include "http/loop/loop.hpp"
#include "http/protocol/router.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A backend that does no I/O: its wait fails as the row says, or passes with nothing to report.
class fake_backend final : public http::loop {
public:
    fake_backend(const http::router& routes, std::optional<http::failure> wait_fails)
        : loop(routes, 0), wait_fails_(wait_fails) {}

    std::optional<http::failure> open() override { return std::nullopt; }

protected:
    void post(loop&, int) noexcept override {}
    std::optional<http::failure> watch(int) override { return std::nullopt; }
    http::connection* make_connection(int) noexcept override { return nullptr; }
    void settle(http::connection&) noexcept override {}
    bool wait(std::optional<std::chrono::milliseconds>) noexcept override {
        if (wait_fails_)
            fail(*wait_fails_);
        return true;
    }
    bool arm(http::connection&, bool) noexcept override { return true; }
    bool disarm(http::connection&) noexcept override { return true; }
    bool watch_end(http::connection&) noexcept override { return true; }
    bool transmit(http::connection&, std::string_view, bool) noexcept override { return true; }
    void closing(http::connection&) noexcept override {}

private:
    std::optional<http::failure> wait_fails_;
};

// Gives up on any failed accept, as the server does on one that is not temporary.
class giving_up final : public http::acceptor {
public:
    void accepted(int fd) noexcept override { ::close(fd); }
    std::optional<std::chrono::milliseconds> failed(int) noexcept override { return std::nullopt; }
};

struct ending {
    const char* name;
    bool accepting;                         // listens on a socket that is not listening: accept4 fails
    std::optional<http::failure> wait_fails; // the backend's own wait fails so
    const char* fatal_line;                  // what the service logs as it exits
};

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
        ASSERT_FALSE(l.listen(socket_not_listening, to));
    }
    const std::optional<http::failure> failed = l.run();
    ::close(socket_not_listening.fd);
    ASSERT_TRUE(failed);
    EXPECT_EQ(http::accept_error_text("0.0.0.0:8080", *failed), row.fatal_line);
}

INSTANTIATE_TEST_SUITE_P(
    cases, loop_end,
    testing::Values(
        ending{"accept", true, std::nullopt, "accept tcp 0.0.0.0:8080: accept4: invalid argument"},
        ending{"ring", false, http::failure{"io_uring_submit_and_wait", EBADF},
               "accept tcp 0.0.0.0:8080: io_uring_submit_and_wait: bad file descriptor"},
        ending{"epoll", false, http::failure{"epoll_wait", EINVAL},
               "accept tcp 0.0.0.0:8080: epoll_wait: invalid argument"}),
    [](const testing::TestParamInfo<ending>& info) { return std::string(info.param.name); });

} // namespace
