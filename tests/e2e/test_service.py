#!/usr/bin/env python3
"""End-to-end tests: the real binary, spoken to in raw bytes over TCP.

Run inside a private network namespace (see in_netns.sh), with the command that runs the built binary
as the arguments (its path, or a wrapper and its path). Each check runs in order; the script exits
non-zero when any fails. IO_URING=refused in the environment says that the command refuses io_uring to
the service; EMULATOR=qemu that the command runs it under qemu's user-mode emulation.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import wire
from wire import STAMP, check, exchange, greet, greeting, normal, read_all, rejection, run_checks, wait_serving

COMMAND = sys.argv[1:]
SEMICOLON = ("http: URL query contains semicolon, which is no longer a supported separator; "
             "parts of the query may be stripped when parsed")


class Server:
    """One service process with its standard error in a file."""

    def __init__(self, stderr=None, preexec=None, env=None, command=None):
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(command or COMMAND, stderr=stderr if stderr is not None else self.err,
                                     preexec_fn=preexec, env=env)
        try:
            wait_serving(self.proc)
        except RuntimeError as e:
            if self.proc.poll() is None:  # a server that exits at start is some checks' point
                raise e

    def stderr(self):
        # Read without moving the file's offset, which the service shares and writes at: a seek here
        # would have its next line written over what it wrote before.
        fd = self.err.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0).decode("latin-1")

    def stop(self, sig=signal.SIGKILL):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout=10)


# ---- checks against one running server ----

def replies(server):
    n2030, n2031 = b"n" * 2030, b"n" * 2031
    body2031 = b"Hi there, I love " + n2031 + b"!"
    cases = [
        (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", greeting(b"")),
        (b"GET /world HTTP/1.1\r\nHost: x\r\n\r\n", greeting(b"world")),
        (b"GET /a%20b HTTP/1.1\r\nHost: x\r\n\r\n", greeting(b"a b")),
        (b"GET /x+y HTTP/1.1\r\nHost: x\r\n\r\n", greeting(b"x+y")),
        (b"GET /a#b HTTP/1.1\r\nHost: x\r\n\r\n", greeting(b"a#b")),
        (b"GET /a%2Fb?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", greeting(b"a/b")),
        (b"GET /%C3%A9 HTTP/1.1\r\nHost: x\r\n\r\n", greeting(b"\xc3\xa9")),
        (b"GET /%01 HTTP/1.1\r\nHost: x\r\n\r\n", greeting(b"\x01", ctype=b"application/octet-stream")),
        (b"GET /%1B HTTP/1.1\r\nHost: x\r\n\r\n", greeting(b"\x1b")),
        (b"GET /" + b"a" * 17 + b"LP HTTP/1.1\r\nHost: x\r\n\r\n",
         greeting(b"a" * 17 + b"LP", ctype=b"application/vnd.ms-fontobject")),
        (b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", greeting(b"", head=True)),
        (b"DELETE /d HTTP/1.1\r\nHost: x\r\n\r\n", greeting(b"d")),
        (b"GET /" + n2030 + b" HTTP/1.1\r\nHost: x\r\n\r\n", greeting(n2030)),
        (b"GET /" + n2030 + b" HTTP/1.0\r\n\r\n", greeting(n2030, b"HTTP/1.0")),
        (b"GET /" + n2031 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
         b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"801\r\n" + body2031 + b"\r\n0\r\n\r\n"),
        (b"GET /" + n2031 + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n801\r\n" + body2031 + b"\r\n0\r\n\r\n"),
        (b"GET /" + n2031 + b" HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         b"HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body2031),
        (b"HEAD /" + n2031 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
         b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"),
        # Keep-alive and pipelining: both answered in order on one connection.
        (b"GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n", greeting(b"one") + greeting(b"two")),
        (b"GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /c HTTP/1.0\r\n\r\nGET /never HTTP/1.1\r\nHost: x\r\n\r\n",
         greeting(b"k", b"HTTP/1.0", b"keep-alive") + greeting(b"c", b"HTTP/1.0")),
        (b"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n",
         greeting(b"p") + greeting(b"next")),
        (b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n", greeting(b"a") + rejection(b"400 Bad Request")),
        # Redirects and the server's own answers.
        (b"GET /a/../b?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
         b"HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b?x=1\r\nDate: D\r\n"
         b"Content-Length: 41\r\n\r\n<a href=\"/b?x=1\">Moved Permanently</a>.\n\n"),
        (b"HEAD /a/../b HTTP/1.1\r\nHost: x\r\n\r\n",
         b"HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b\r\nDate: D\r\n\r\n"),
        (b"POST /a/../b HTTP/1.1\r\nHost: x\r\n\r\n",
         b"HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\nDate: D\r\nContent-Length: 0\r\n\r\n"),
        (b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n"),
        (b"GET * HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
         b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"),
        (b"GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /after HTTP/1.0\r\n\r\n",
         b"HTTP/1.0 400 Bad Request\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n" +
         greeting(b"after", b"HTTP/1.0")),
        (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
         b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"),
        (b"CONNECT example.com:443 HTTP/1.1\r\n\r\n",
         b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         b"Date: D\r\nContent-Length: 19\r\n\r\n404 page not found\n"),
        (b"CONNECT /x/../y HTTP/1.1\r\n\r\n", greeting(b"x/../y")),
        (b"GET http://other/full HTTP/1.1\r\nHost: x\r\n\r\n", greeting(b"full")),
        (b"GET http://other HTTP/1.1\r\nHost: x\r\n\r\n",
         b"HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /\r\nDate: D\r\n"
         b"Content-Length: 36\r\n\r\n<a href=\"/\">Moved Permanently</a>.\n\n"),
        # Rejections.
        (b"GET / HTTP/1.1\r\n\r\n", rejection(b"400 Bad Request: missing required Host header")),
        (b"GET / HTTP/1.0\r\n\r\n", greeting(b"", b"HTTP/1.0")),
        (b"GET / HTTP/1.1\r\nHost: a@b\r\n\r\n", rejection(b"400 Bad Request: malformed Host header")),
        (b"GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", rejection(b"400 Bad Request: invalid header name")),
        (b"GET / HTTP/2.1\r\n\r\n", rejection(b"505 HTTP Version Not Supported: unsupported protocol version")),
        (b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         rejection(b"501 Not Implemented", b"Unsupported transfer encoding")),
        (b"GET / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", greeting(b"", b"HTTP/1.0")),
        (b"GET / HTTP/1.1\r\nHost: x\r\nExpect: bar\r\n\r\n",
         b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"),
        (b"GET / HTTP/1.0\r\nExpect: bar\r\n\r\n",
         b"HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"),
        (b"GET / HT", rejection(b"400 Bad Request")),
        (b"", b""),
    ]
    for request, want in cases:
        check(normal(exchange(request)), want, request[:80])
    check(normal(exchange(b"GET /v6 HTTP/1.1\r\nHost: x\r\n\r\n", host="::1")), greeting(b"v6"), "IPv6")


def large_head_is_refused_without_reset(server):
    # The client sends far more than the head limit; the reply still arrives whole, then a clean end.
    head = b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * (1 << 21)
    with socket.create_connection(("127.0.0.1", 8080), timeout=10) as s:
        try:
            s.sendall(head)
        except (BrokenPipeError, ConnectionResetError):
            pass
        check(read_all(s), rejection(b"431 Request Header Fields Too Large"), "431")


def bodies_and_drain(server):
    with socket.create_connection(("127.0.0.1", 8080), timeout=5) as s:
        s.sendall(b"POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n")
        s.sendall(b"x" * 262144)
        check(normal(read_all(s)), greeting(b"big", connection=b"close"), "declared 262,144")
    with socket.create_connection(("127.0.0.1", 8080), timeout=1) as s:
        # Declares 100, sends 10: nothing comes back until the rest or the end of the stream.
        s.sendall(b"POST /short HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789")
        check(read_all(s), b"<still open>", "waits for the declared body")
        s.shutdown(socket.SHUT_WR)
        s.settimeout(5)
        check(normal(read_all(s)), greeting(b"short", connection=b"close"), "body cut short")
    check(normal(exchange(b"PUT /c HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\nabc")),
          greeting(b"c", connection=b"close"), "100-continue")
    check(normal(exchange(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + b"x" * 5000)),
          b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: D\r\n\r\n", "OPTIONS long body")


def closing_replies_are_not_reset(server):
    """A connection that closes with request bytes unread shuts its write side first and closes later,
    so that the kernel's reset for those bytes cannot overtake the reply; a body declared as exactly
    the drain limit is left alone like a larger one; only a whole "100-continue" list element is an
    expectation the server meets."""
    d = b"POST /d HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n"
    expect_failed = b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"
    cases = [
        ("400 with 17,000 bytes after the head", b"GET / HTTP/1.1\r\nHost: x\r\nGarbage\r\n\r\n" + b"x" * 17000,
         rejection(b"400 Bad Request")),
        ("505 with 17,000 bytes after the head", b"GET / HTTP/2.1\r\nHost: x\r\n\r\n" + b"x" * 17000,
         rejection(b"505 HTTP Version Not Supported: unsupported protocol version")),
        ("100-continue with a 300,000-byte body sent",
         b"POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 300000\r\n\r\n" + b"y" * 300000,
         greeting(b"c", connection=b"close")),
        ("262,144 declared, none sent", d, greeting(b"d", connection=b"close")),
        ("262,144 declared on HTTP/1.0 keep-alive",
         b"POST /d HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 262144\r\n\r\n",
         greeting(b"d", version=b"HTTP/1.0", connection=b"close")),
        ("262,144 declared on a redirect", b"POST /a/../d HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n",
         b"HTTP/1.1 301 Moved Permanently\r\nLocation: /d\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
        ("262,144 declared on a 404", b"CONNECT x:80 HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n",
         b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         b"Date: D\r\nContent-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n"),
        ("Expect: 100-continue foo", b"GET /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue foo\r\n\r\n", expect_failed),
        ("Expect: 100-continue folded onto foo", b"GET /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n foo\r\n\r\n",
         expect_failed),
    ]
    for what, data, want in cases:
        with socket.create_connection(("127.0.0.1", 8080), timeout=3) as s:
            try:
                s.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass
            check(normal(read_all(s)), want, what)  # the server ends the connection on its own

    # Lingering ends at 500 ms, or as soon as the peer closes.
    def open_descriptors():
        return len(os.listdir(f"/proc/{server.proc.pid}/fd"))
    time.sleep(0.7)  # the connections above have closed
    before = open_descriptors()
    with socket.create_connection(("127.0.0.1", 8080), timeout=3) as s:
        s.sendall(d)
        read_all(s)
        time.sleep(0.15)
        check(open_descriptors(), before + 1, "lingering while the peer stays")
    time.sleep(0.15)
    check(open_descriptors(), before, "closed once the peer closed")
    with socket.create_connection(("127.0.0.1", 8080), timeout=3) as s:
        s.sendall(d)
        read_all(s)
        time.sleep(1.5)
        check(open_descriptors(), before, "closed 500 ms after the reply")


def no_reply_lost_to_the_close(server):
    """Whenever the server closes a connection on its own, the replies owed arrive whole before the
    end, whatever the client sends after the request that ends it and however its bytes are split:
    closed with those bytes unread, the kernel would answer them with a reset that destroys the
    replies still on their way."""
    def pieces(data, *sizes):
        out, at = [], 0
        for n in sizes:
            out.append(data[at:at + n])
            at += n
        return out + ([data[at:]] if at < len(data) else [])

    get = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
    closing = b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
    cases = [
        ("Connection: close, then GET as single bytes", [closing] + pieces(b"GET ", 1, 1, 1, 1),
         greeting(b"", connection=b"close")),
        ("Connection: close, then a request byte by byte", [closing] + [bytes([c]) for c in get],
         greeting(b"", connection=b"close")),
        ("a kept 200, a 400, then more bytes", [get + b"GARBAGE\r\n\r\n"] + pieces(get, 3, 5, 7, 9),
         greeting(b"") + rejection(b"400 Bad Request")),
        ("HEAD with Connection: CLOSE, then two requests in small writes",
         [b"HEAD / HTTP/1.1\r\nHost: a\r\nConnection: CLOSE\r\n\r\n"] + pieces(get + get, 4, 4, 8, 8, 16),
         greeting(b"", connection=b"close", head=True)),
        ("HTTP/1.0 without keep-alive, then another request in three writes",
         [b"GET / HTTP/1.0\r\n\r\n"] + pieces(get, 5, 10), greeting(b"", version=b"HTTP/1.0")),
    ]
    failed = []
    for what, writes, want in cases:
        lost = 0
        for _ in range(300):
            with socket.create_connection(("127.0.0.1", 8080), timeout=5) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # one segment a write
                try:
                    for data in writes:
                        s.sendall(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                got = normal(read_all(s))
            if got != want:
                lost += 1
                last = got
        if lost:
            failed.append(f"{what}: {lost} of 300 lost, the last got {last[:200]!r}")
    if failed:
        raise AssertionError("\n".join(failed))


def idle_connections_stay_open(server):
    conns = [socket.create_connection(("127.0.0.1", 8080), timeout=5) for _ in range(300)]
    for i, s in enumerate(conns):
        s.sendall(b"GET /c%d HTTP/1.1\r\nHost: x\r\n\r\n" % i)
    for i, s in enumerate(conns):
        want = greeting(b"c%d" % i)
        got = b""
        while len(normal(got)) < len(want):
            got += s.recv(4096)
        check(normal(got), want, "many connections")
    silent = socket.create_connection(("127.0.0.1", 8080), timeout=1.5)
    check(read_all(silent), b"<still open>", "a silent connection is kept")
    silent.sendall(b"GET /late HTTP/1.1\r\nHost: x\r\n\r\n")
    check(normal(silent.recv(4096)), greeting(b"late"), "a request after a long silence")
    # The answered connections stayed idle through that silence: none of them was closed meanwhile.
    for i, s in enumerate(conns):
        s.setblocking(False)
        try:
            got = s.recv(4096)
        except BlockingIOError:
            continue
        raise AssertionError(f"an idle kept connection, {i}: {got or b'<closed>'!r}")
    for s in conns + [silent]:
        s.close()


def vanishing_peer_ends_only_its_connection(server):
    for _ in range(20):
        s = socket.create_connection(("127.0.0.1", 8080))
        s.sendall(b"GET /" + b"z" * 100000 + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()  # reset while the reply is on its way
    check(normal(exchange(b"GET /still HTTP/1.1\r\nHost: x\r\n\r\n")), greeting(b"still"), "served after resets")


def large_replies_to_a_slow_reader(server):
    """Replies larger than the socket buffers (on loopback these grow to a few MB), to a client that
    reads late and through a small window: they arrive whole and in order, and the loop serves others
    while the sends wait."""
    names = [bytes([c]) * 900000 for c in b"vwxyz"]
    requests = b"".join(b"GET /" + n + b" HTTP/1.1\r\nHost: x\r\n\r\n" for n in names)
    requests += b"GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(20)
        s.connect(("127.0.0.1", 8080))
        # The server stops reading while its replies wait, so the requests go out beside the reading.
        sender = threading.Thread(target=s.sendall, args=(requests,))
        sender.start()
        time.sleep(0.5)  # the server's sends fill the buffers and wait
        check(normal(exchange(b"GET /meanwhile HTTP/1.1\r\nHost: x\r\n\r\n")), greeting(b"meanwhile"),
              "another client served while the sends wait")
        got = read_all(s)
        sender.join()
    want = b""
    for n in names:
        body = b"Hi there, I love " + n + b"!"
        want += (b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
    want += greeting(b"after", connection=b"close")
    check(normal(got), want, "large replies read late")


def client_faults(server):
    """Peers that reset or half-close end only their own connection, silently."""
    def reset_after(data):
        s = socket.create_connection(("127.0.0.1", 8080))
        s.sendall(data)
        time.sleep(0.05)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    reset_after(b"GET /half HTTP/1.1\r\nHo")                                        # mid-head
    reset_after(b"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123")  # mid-body
    reset_after(b"GET /" + b"r" * 500000 + b" HTTP/1.1\r\nHost: x\r\n\r\n")         # mid-reply
    with socket.create_connection(("127.0.0.1", 8080), timeout=5) as s:               # half-close
        s.sendall(b"GET /h HTTP/1.1\r\nHost: x\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        check(normal(read_all(s)), greeting(b"h"), "half-closed after a full request")
    check(normal(exchange(b"GET /next HTTP/1.1\r\nHost: x\r\n\r\n")), greeting(b"next"), "the next client")


def ends_arriving_with_the_last_bytes(server):
    """An end or a reset that arrives together with the bytes before it (the server is stopped while
    both arrive) is seen, on a new connection and on one already served: the connection closes and
    nothing is left open."""
    def open_descriptors():
        return len(os.listdir(f"/proc/{server.proc.pid}/fd"))

    def while_stopped(action):
        server.proc.send_signal(signal.SIGSTOP)
        while open(f"/proc/{server.proc.pid}/stat").read().split(") ")[1][0] != "T":
            time.sleep(0.001)
        try:
            action()
        finally:
            server.proc.send_signal(signal.SIGCONT)

    def served_connection():
        s = socket.create_connection(("127.0.0.1", 8080), timeout=5)
        s.sendall(b"GET /first HTTP/1.1\r\nHost: x\r\n\r\n")
        check(normal(s.recv(4096)), greeting(b"first"), "the first request")
        return s

    def settled_descriptors():
        # Connections of the checks before may still linger, each for 500 ms at most.
        n = open_descriptors()
        while True:
            time.sleep(0.6)
            if (m := open_descriptors()) >= n:
                return m
            n = m

    before = settled_descriptors()
    for s in (socket.create_connection(("127.0.0.1", 8080), timeout=5), served_connection()):
        def request_and_end():
            s.sendall(b"GET /then HTTP/1.1\r\nHost: x\r\n\r\n")
            s.shutdown(socket.SHUT_WR)
        while_stopped(request_and_end)
        check(normal(read_all(s)), greeting(b"then"), "a request and its end sent at once")
        s.close()
    for data in (b"GET /half HTTP/1.1\r\nHo", b"\r\n"):  # part of a head, or an empty line
        for s in (socket.create_connection(("127.0.0.1", 8080), timeout=5), served_connection()):
            def bytes_and_reset():
                s.sendall(data)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.close()
            time.sleep(0.05)  # the server is waiting on the socket
            while_stopped(bytes_and_reset)
    deadline = time.time() + 5
    while open_descriptors() > before and time.time() < deadline:
        time.sleep(0.05)
    check(open_descriptors(), before, "descriptors open after the peers ended")


def keep_alive_probes(server):
    """Each connection has TCP keep-alive on, the first probe due 15 s after it went idle."""
    with socket.create_connection(("127.0.0.1", 8080), timeout=5) as s:
        s.sendall(b"GET /k HTTP/1.1\r\nHost: x\r\n\r\n")
        check(normal(s.recv(4096)), greeting(b"k"), "the request")
        idle_since = time.monotonic()
        port = s.getsockname()[1]
        out = subprocess.run(["ss", "-tnoH", "state", "established", f"( sport = :8080 and dport = :{port} )"],
                             capture_output=True, text=True, check=True).stdout
        # The timer counts down from 15 s; a slow machine may take seconds to look at it.
        idle = time.monotonic() - idle_since
        m = re.search(r"timer:\(keepalive,(\d+)sec,0\)", out)
        if not m or not 15 - idle - 1 <= int(m.group(1)) <= 15:
            raise AssertionError(f"no 15 s keep-alive timer on the server's socket, {idle:.1f} s after the "
                                 f"reply: {out!r}")


def one_ring_per_loop(server):
    """Each event loop waits on an io_uring of its own where the kernel allows one, and is the epoll
    twin where it is refused; there is one loop per core of the mask where the open-files limit carries
    them (32 connections each beside a loop's own descriptors)."""
    import resource
    # The listener takes connections before the loops are set up; once one is served, all are.
    check(normal(exchange(b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\n")), greeting(b"ready"), "served")
    pid = server.proc.pid
    rings = wire.rings(pid)

    def waiting_loops():
        # A thread per loop, each asleep in its ring or its epoll set once idle; a sanitizer or an
        # emulator may run threads of its own, which sleep elsewhere.
        n = 0
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                n += open(f"/proc/{pid}/task/{tid}/wchan").read() in ("io_cqring_wait", "do_epoll_wait", "ep_poll")
            except FileNotFoundError:
                pass
        return n
    loops, deadline = waiting_loops(), time.monotonic() + 2
    while time.monotonic() < deadline:  # a loop still finishing the exchange is not asleep yet
        time.sleep(0.1)
        loops = max(loops, waiting_loops())
    cores = len(os.sched_getaffinity(pid))
    if loops > cores:
        raise AssertionError(f"{loops} loops on {cores} cores")
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] >= 64 * (cores + 1):
        check(loops, cores, "one loop per core")
    try:
        allowed = open("/proc/sys/kernel/io_uring_disabled").read().strip() == "0"
    except FileNotFoundError:
        allowed = True
    # The ring takes io_uring from Linux 6.0 on.
    allowed &= tuple(int(n) for n in re.findall(r"\d+", os.uname().release)[:2]) >= (6, 0)
    if os.environ.get("IO_URING") == "refused":
        check(rings, 0, "io_uring rings with io_uring refused")
    elif allowed:
        check(rings, loops, "io_uring rings, one per event loop")


def idle_server_sleeps(server):
    """With nothing to serve, every loop waits: a second of idleness costs next to no CPU time."""
    check(normal(exchange(b"GET /once HTTP/1.1\r\nHost: x\r\n\r\n")), greeting(b"once"), "served")

    def cpu_ticks():
        fields = open(f"/proc/{server.proc.pid}/stat").read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # user and system time
    time.sleep(0.6)  # lingering and freed connections settle
    before = cpu_ticks()
    time.sleep(1)
    used = cpu_ticks() - before
    if used > 10:
        raise AssertionError(f"{used} clock ticks of CPU time in a second with nothing to serve")


def ignored_signals(server):
    signals = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGRTMIN]
    if os.environ.get("EMULATOR") == "qemu":
        # qemu keeps the host's first real-time signals for itself and numbers the program's others: a
        # SIGRTMIN sent from outside is not the program's SIGRTMIN.
        signals.remove(signal.SIGRTMIN)
    for sig in signals:
        server.proc.send_signal(sig)
    time.sleep(0.2)
    check(server.proc.poll(), None, "still running after ignored signals")
    check(normal(exchange(b"GET /alive HTTP/1.1\r\nHost: x\r\n\r\n")), greeting(b"alive"), "serving after signals")


def port_taken(server):
    second = subprocess.run(COMMAND, stderr=subprocess.PIPE, timeout=10)
    check(second.returncode, 1, "exit status with the port taken")
    err = second.stderr.decode()
    if not re.fullmatch(STAMP + r"listen tcp :8080: bind: address already in use\n", err):
        raise AssertionError(f"listen error line: {err!r}")


def semicolon_warning(server):
    check(server.stderr(), "", "nothing logged for ordinary requests")
    exchange(b"GET /a/../b?x=1;y=2 HTTP/1.1\r\nHost: x\r\n\r\n")
    exchange(b"GET /b?x=1;y=2 HTTP/1.1\r\nHost: x\r\n\r\n")
    lines = server.stderr().splitlines(keepends=True)
    check(len(lines), 2, "one warning per request")
    for line in lines:
        if not re.fullmatch(STAMP + re.escape(SEMICOLON) + r".*\n", line):
            raise AssertionError(f"warning line: {line!r}")


def quit_dumps_and_exits_2(server):
    check(server.stop(signal.SIGQUIT), 2, "exit status after quit")
    if "SIGQUIT" not in server.stderr():
        raise AssertionError("no dump on quit: " + server.stderr())


# ---- checks that need a server of their own ----

def interrupt_ends_at_once():
    s = Server()
    check(s.stop(signal.SIGINT), -signal.SIGINT, "killed by interrupt")
    check(s.stderr(), "", "nothing logged on interrupt")


def broken_pipe_on_stderr_kills():
    r, w = os.pipe()
    s = Server(stderr=w)
    os.close(w)
    os.close(r)  # the reader of standard error is gone
    try:
        exchange(b"GET /?a;b HTTP/1.1\r\nHost: x\r\n\r\n")
    except OSError:
        pass
    check(s.proc.wait(timeout=10), -signal.SIGPIPE, "killed by SIGPIPE writing a log line")


def runs_or_exits(p, err, seconds=1):
    """Waits until the process `p` is running (True) or has exited (False): running is greeting,
    logging to the file `err` that accepting backs off (at a limit that leaves no descriptor for a
    connection), or still being there after `seconds`. A connection alone does not tell: the listener
    takes connections before the loops that would answer them are set up."""
    deadline = time.monotonic() + seconds
    while p.poll() is None:
        try:
            greet("up", timeout=0.2)
            return True
        except (OSError, AssertionError):
            # Read without moving the file's offset, which the process writes at.
            logged = os.pread(err.fileno(), os.fstat(err.fileno()).st_size, 0)
            if b"http: Accept error" in logged or time.monotonic() > deadline:
                return True
            time.sleep(0.01)
    return False


def start_up_failures_end_with_one_line():
    """At open-files limits too low for even one event loop's descriptors, the process ends through the
    fatal line, naming the call that failed, with exit status 1; a high enough limit serves."""
    import resource
    failed = 0
    for limit in range(4, 24):
        with tempfile.TemporaryFile() as f:
            p = subprocess.Popen(COMMAND, stderr=f,
                                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
            if runs_or_exits(p, f):
                p.kill()
                p.wait()
                continue
            status = p.returncode
            f.seek(0)
            err = f.read().decode()
        check(status, 1, f"exit status at an open-files limit of {limit}")
        # The failing call is named.
        if not re.fullmatch(STAMP + r"listen tcp :8080: [a-z_0-9]+: too many open files\n", err):
            raise AssertionError(f"limit {limit}: {err!r}")
        failed += 1
    if failed == 0:
        raise AssertionError("no limit was low enough to fail")


def log_clock_is_local_from_the_first_line():
    """In a zone whose offset is not whole hours, the first line logged is an accept error at a low
    open-files limit, where the zone's file could no longer be opened: its time is still local. The
    limit carries one loop whatever the cores (the service runs no more loops than leave room for
    connections), so the service serves, and fills the limit with the silent connections."""
    import datetime
    import resource
    import zoneinfo
    zone, limit = "Asia/Kolkata", 32
    s = Server(preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)),
               env=dict(os.environ, TZ=zone))
    conns = []
    try:
        # Silent connections: a reply would load the zone on its own, through the Date header's clock.
        # The listener takes them a second after their handshake (the deferred accept).
        conns = [socket.create_connection(("127.0.0.1", 8080), timeout=5) for _ in range(limit + 4)]
        deadline = time.time() + 8
        while not s.stderr() and time.time() < deadline:
            time.sleep(0.05)
        first = s.stderr().split("\n")[0]
        if "http: Accept error" not in first:
            raise AssertionError(f"first line {first!r}")
        logged = datetime.datetime.strptime(first[:19], "%Y/%m/%d %H:%M:%S")
        local = datetime.datetime.now(zoneinfo.ZoneInfo(zone)).replace(tzinfo=None)
        if abs((local - logged).total_seconds()) > 60:
            raise AssertionError(f"logged at {logged}, local time {local}: {first!r}")
    finally:
        for c in conns:
            c.close()
        s.stop()


def accept_back_off():
    """With the open-files limit reached, accepting backs off 5ms, 10ms, ... 1s; open connections
    keep being served, and new ones are taken once others close. A limit of 48 carries one loop
    whatever the cores, and leaves it room for a few dozen connections: more than the limit arrive.
    One of 80 carries two, on two cores where the machine has them: both fail at once, and wait
    together, with one line per wait."""
    back_off_at(48)
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 2:
        back_off_at(80, ["taskset", "-c", f"{cpus[0]},{cpus[1]}"])
    else:
        print("skip accepting backing off on two loops: one core")


def back_off_at(limit, prefix=()):
    import resource
    s = Server(preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)),
               command=list(prefix) + COMMAND)
    try:
        conns = []
        for i in range(limit + 20):
            c = socket.create_connection(("127.0.0.1", 8080), timeout=5)
            c.sendall(b"GET /b%d HTTP/1.1\r\nHost: x\r\n\r\n" % i)
            conns.append(c)
        served, waiting = [], []
        for i, c in enumerate(conns):
            # Accepted in order: until one is found waiting, each gets time to be answered. After it
            # none is, and one answered late is only read later, with the waiting ones.
            c.settimeout(0.02 if waiting else 2)
            try:
                got = c.recv(4096)
            except socket.timeout:
                got = b""
            except ConnectionResetError:
                raise AssertionError(f"limit {limit}: connection {i} reset; server said: {s.stderr()[-3000:]}")
            (served if got.endswith(b"love b%d!" % i) else waiting).append(c)
        if not served or not waiting:
            raise AssertionError(f"limit {limit}: {len(served)} served, {len(waiting)} waiting")
        # Long enough for the back-off to reach its cap. Connections keep arriving meanwhile: each
        # wait still runs its full time (no extra attempt, no extra log line per arrival).
        arrivals, start = [], time.time()
        while time.time() - start < 2.6:
            a = socket.socket()
            a.setblocking(False)
            a.connect_ex(("127.0.0.1", 8080))
            arrivals.append(a)
            time.sleep(0.02)
        for c in served[:3]:
            c.sendall(b"GET /again HTTP/1.1\r\nHost: x\r\n\r\n")
            check(normal(c.recv(4096)), greeting(b"again"), "an open connection is served meanwhile")
        for c in served:
            c.close()
        for c in waiting:
            c.settimeout(5)
            got = b""
            while b"love b" not in got:
                d = c.recv(4096)
                if not d:
                    raise AssertionError("a waiting connection was closed unanswered")
                got += d
            c.close()
        for a in arrivals:
            a.close()
        lines = s.stderr().splitlines()
        waits = []
        for line in lines:
            m = re.fullmatch(STAMP + r"http: Accept error: accept tcp (\[::\]|0\.0\.0\.0):8080: accept4: "
                             r"too many open files; retrying in (\d+m?s)", line)
            if not m:
                raise AssertionError(f"unexpected log line {line!r}")
            waits.append(m.group(2))
        # A successful accept (a connection closing frees a descriptor) starts the back-off afresh.
        want = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"]
        if " ".join(want) not in " ".join(waits):
            raise AssertionError(f"limit {limit}: back-off waits {waits}")
        if waits.count("1s") > 10:
            raise AssertionError(f"limit {limit}: more attempts than the waits allow: {waits}")
    finally:
        s.stop()


def main():
    server = Server()
    shared = [one_ring_per_loop, replies, large_head_is_refused_without_reset, bodies_and_drain,
              closing_replies_are_not_reset, no_reply_lost_to_the_close, idle_connections_stay_open,
              vanishing_peer_ends_only_its_connection, large_replies_to_a_slow_reader, client_faults,
              ends_arriving_with_the_last_bytes, keep_alive_probes, idle_server_sleeps, ignored_signals, port_taken,
              semicolon_warning,
              quit_dumps_and_exits_2]
    own = [interrupt_ends_at_once, broken_pipe_on_stderr_kills, start_up_failures_end_with_one_line,
           log_clock_is_local_from_the_first_line, accept_back_off]
    failures = run_checks(shared, server) + run_checks(own)
    server.stop()
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
