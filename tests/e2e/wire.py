"""What the end-to-end scripts share: waiting for the service to listen, speaking raw bytes to it,
the replies it sends, running a script's checks in order, and running a build step."""
import os
import re
import socket
import subprocess
import time
import traceback

DATE = re.compile(rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "  # the time stamp that starts a log line


def wait_serving(proc, host="127.0.0.1", seconds=10):
    """Waits until port 8080 takes connections; fails if `proc` exits first or the time runs out."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"server exited at start with status {proc.returncode}")
        try:
            socket.create_connection((host, 8080), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("server did not start listening")


def exchange(data, host="127.0.0.1", shut=True, timeout=5):
    """Sends `data`, optionally shuts the sending side, and reads until the server closes."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect((host, 8080))
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        return read_all(s)


def read_all(s):
    """What the socket `s` receives until the server closes, with "<still open>" or "<reset>" after
    it when the read timed out or was reset."""
    out = b""
    while True:
        try:
            d = s.recv(1 << 16)
        except socket.timeout:
            return out + b"<still open>"
        except ConnectionResetError:
            return out + b"<reset>"
        if not d:
            return out
        out += d


def normal(reply):
    """`reply` with every Date header's value replaced by "D"."""
    return DATE.sub(b"Date: D\r\n", reply)


def greet(name, timeout=5):
    """GET /name on a connection of its own, which the service closes; fails unless it is greeted."""
    with socket.create_connection(("127.0.0.1", 8080), timeout=timeout) as s:
        s.sendall(b"GET /%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % name.encode())
        out = b""
        while d := s.recv(65536):
            out += d
    want = b"Hi there, I love %s!" % name.encode()
    if not out.startswith(b"HTTP/1.1 200 OK\r\n") or not out.endswith(b"\r\n\r\n" + want):
        raise AssertionError(f"GET /{name}: {out[:300]!r}")


def greeting(name, version=b"HTTP/1.1", connection=None, ctype=b"text/plain; charset=utf-8", head=False):
    """The greeting reply to "/<name>", its date normalised."""
    body = b"Hi there, I love " + name + b"!"
    h = version + b" 200 OK\r\nDate: D\r\nContent-Length: " + str(len(body)).encode() + b"\r\nContent-Type: " + ctype + b"\r\n"
    if connection:
        h += b"Connection: " + connection + b"\r\n"
    return h + b"\r\n" + (b"" if head else body)


def rejection(status, body=None):
    """The layer's rejection with the status text `status`, its body repeating it unless given."""
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
            (body if body is not None else status))


def check(got, want, what):
    if got != want:
        cut = (lambda v: v[:600]) if isinstance(got, (bytes, str)) else (lambda v: v)
        raise AssertionError(f"{what}:\n got  {cut(got)!r}\n want {cut(want)!r}")


def run(*args, timeout=600, **kw):
    """Runs a command to its end, its output captured; returns its standard output, or raises with its
    status and the end of its output when it fails."""
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(args)}: status {r.returncode}\n{r.stdout[-3000:]}{r.stderr[-3000:]}")
    return r.stdout


def descriptors(pid, kind):
    """How many of the process's descriptors are of `kind` ("socket:", "anon_inode:[io_uring]")."""
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith(kind)
        except FileNotFoundError:
            pass  # closed meanwhile
    return n


def sockets(pid):
    return descriptors(pid, "socket:")


def rings(pid):
    """The process's io_uring instances: one per loop on the ring, none on the epoll twin."""
    return descriptors(pid, "anon_inode:[io_uring]")


def run_checks(checks, *args):
    """Runs each check with `args`, printing "ok" or "FAIL" and the traceback; returns the failures."""
    failures = 0
    for test in checks:
        try:
            test(*args)
            print(f"ok   {test.__name__}")
        except Exception:
            failures += 1
            print(f"FAIL {test.__name__}")
            traceback.print_exc()
    return failures
