// A small HTTP/1.1 load client for the greeting service: opens many keep-alive connections at once,
// sends each a number of requests (optionally pipelined) and checks every reply byte for byte
// against the greeting it must carry. Used for the soak test and the connection-count benchmarks.
//
//   loadgen [-c connections] [-n requests per connection] [-p pipeline depth] [-a address]
//           [-r ramp: connections opened per batch] [-H seconds to hold connections open at the end]
//           [-g name every reply greets, for a server with one fixed reply; by default c<connection>]
//
// Prints one line: connections, replies, errors, seconds, requests per second. Exits 1 on any error.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct conn {
    int fd = -1;
    int id = 0;
    int sent = 0;     // requests written
    int answered = 0; // replies checked
    std::string out;  // bytes still to write
    std::string in;   // bytes read, not yet a whole reply
    bool connected = false;
};

struct options {
    int connections = 100;
    int requests = 1;
    int pipeline = 1;
    int ramp = 1000;
    double hold = 0;
    const char* address = "127.0.0.1";
    const char* greets = nullptr;
};

std::string request_for(int id) { return "GET /c" + std::to_string(id) + " HTTP/1.1\r\nHost: bench\r\n\r\n"; }

// Checks and removes whole replies at the front of c.in. Returns false on a malformed one.
bool take_replies(conn& c, const char* greets) {
    for (;;) {
        const std::size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos)
            return true;
        const std::string_view head(c.in.data(), end);
        const std::size_t cl = head.find("Content-Length: ");
        if (!head.starts_with("HTTP/1.1 200 OK\r\n") || cl == std::string_view::npos)
            return false;
        const std::size_t length = std::strtoul(head.data() + cl + 16, nullptr, 10);
        if (c.in.size() < end + 4 + length)
            return true;
        std::string want = "Hi there, I love ";
        if (greets) {
            want += greets;
        } else {
            want += 'c';
            want += std::to_string(c.id);
        }
        want += '!';
        if (std::string_view(c.in).substr(end + 4, length) != want)
            return false;
        c.in.erase(0, end + 4 + length);
        ++c.answered;
    }
}

} // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string f = argv[i];
        if (f == "-c")
            o.connections = std::atoi(argv[i + 1]);
        else if (f == "-n")
            o.requests = std::atoi(argv[i + 1]);
        else if (f == "-p")
            o.pipeline = std::atoi(argv[i + 1]);
        else if (f == "-r")
            o.ramp = std::atoi(argv[i + 1]);
        else if (f == "-H")
            o.hold = std::atof(argv[i + 1]);
        else if (f == "-a")
            o.address = argv[i + 1];
        else if (f == "-g")
            o.greets = argv[i + 1];
    }
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8080);
    inet_pton(AF_INET, o.address, &addr.sin_addr);

    const int ep = epoll_create1(0);
    std::vector<conn> conns(o.connections);
    long errors = 0, replies = 0;
    int done = 0, opened = 0, connecting = 0;
    const auto start = std::chrono::steady_clock::now();

    const auto fill = [&](conn& c) {
        // Keep up to `pipeline` requests in flight.
        while (c.sent < o.requests && c.sent - c.answered < o.pipeline) {
            c.out += request_for(c.id);
            ++c.sent;
        }
    };
    const auto fail = [&](conn& c) {
        ++errors;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        ++done;
    };
    const auto flush = [&](conn& c) {
        while (!c.out.empty()) {
            const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n < 0)
                return errno == EAGAIN;
            c.out.erase(0, static_cast<std::size_t>(n));
        }
        return true;
    };

    std::vector<epoll_event> events(1024);
    while (done < o.connections) {
        // Open the next connections while fewer than `ramp` are still connecting.
        while (opened < o.connections && connecting < o.ramp) {
            conn& c = conns[opened];
            c.id = opened++;
            c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            const int one = 1;
            setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (c.fd < 0 || (connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 &&
                             errno != EINPROGRESS)) {
                std::perror("connect");
                ++errors;
                ++done;
                continue;
            }
            epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLET, {}};
            ev.data.u32 = static_cast<std::uint32_t>(c.id);
            epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
            ++connecting;
        }
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
        for (int i = 0; i < n; ++i) {
            conn& c = conns[events[i].data.u32];
            if (c.fd < 0)
                continue;
            if (!c.connected)
                --connecting;
            if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                c.connected = true;
                fail(c);
                continue;
            }
            if (!c.connected) {
                c.connected = true;
                fill(c);
            }
            if (!flush(c)) {
                fail(c);
                continue;
            }
            char buf[65536];
            for (;;) {
                const ssize_t r = recv(c.fd, buf, sizeof buf, 0);
                if (r > 0) {
                    c.in.append(buf, static_cast<std::size_t>(r));
                    continue;
                }
                if (r == 0 || errno != EAGAIN)
                    c.answered = -1; // closed or reset by the server
                break;
            }
            const int before = c.answered;
            if (before < 0 || !take_replies(c, o.greets)) {
                fail(c);
                continue;
            }
            replies += c.answered - before;
            if (c.answered == o.requests) {
                ++done;
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                continue;
            }
            fill(c);
            if (!flush(c))
                fail(c);
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("connections %d replies %ld errors %ld seconds %.2f requests/s %.0f\n", o.connections,
                replies, errors, secs, static_cast<double>(replies) / secs);
    std::fflush(stdout);
    if (o.hold > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(o.hold));
    for (conn& c : conns)
        if (c.fd >= 0)
            close(c.fd);
    return errors == 0 ? 0 : 1;
}
