#!/usr/bin/env python3
"""The real binary against real clients: curl over HTTP/1.0 and HTTP/1.1, and Python's http.client
on one persistent connection.

Run inside a private network namespace (see in_netns.sh), with the path of the built binary as the
only argument. Each check runs in order; the script exits non-zero when any fails.
"""
import http.client
import os
import shutil
import subprocess
import sys
import tempfile

from wire import run_checks, wait_serving

BINARY = sys.argv[1]
URL = "http://127.0.0.1:8080"
LONG = "n" * 3000  # a greeting of 3,018 bytes: more than fits in the server's reply buffer


def greeting(name):
    return b"Hi there, I love " + name.encode() + b"!"


def start_server():
    proc = subprocess.Popen([BINARY])
    try:
        wait_serving(proc)
    except RuntimeError:
        proc.kill()
        raise
    return proc


def curl(*args):
    """Runs curl; returns the final response's status line, its headers (lower-case names) and body."""
    with tempfile.TemporaryDirectory() as tmp:
        head, body = os.path.join(tmp, "head"), os.path.join(tmp, "body")
        subprocess.run(["curl", "-sS", "--max-time", "10", "-D", head, "-o", body, *args],
                       check=True, timeout=20)
        with open(head, "rb") as f:
            raw_head = f.read()
        with open(body, "rb") as f:
            data = f.read()
    if "-I" in args:  # curl writes the head of a HEAD reply to its output too
        data = data.removeprefix(raw_head)
    blocks = raw_head.split(b"\r\n\r\n")
    # With -L the header file holds one block per response; the last one is the final response.
    lines = [b for b in blocks if b][-1].decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return lines[0], headers, data


def length(body):
    return "length %d" % len(body)


def framing(headers):
    """How the body was delimited: its length, chunked, or the end of the connection."""
    if "content-length" in headers:
        return "length " + headers["content-length"][0]
    if headers.get("transfer-encoding") == ["chunked"]:
        return "chunked"
    return "close"


def curl_requests(server):
    redirect = b'<a href="/b">Moved Permanently</a>.\n\n'
    chunked_raw = b"%x\r\n%s\r\n0\r\n\r\n" % (len(greeting(LONG)), greeting(LONG))
    cases = [
        # curl arguments, status line, framing, body, other headers that must be there
        (["--http1.0", "/world"], "HTTP/1.0 200 OK", length(greeting("world")), greeting("world"), {}),
        (["--http1.1", "/world"], "HTTP/1.1 200 OK", length(greeting("world")), greeting("world"), {}),
        (["--http1.1", "/caf%C3%A9%20au%20lait"], "HTTP/1.1 200 OK", length(greeting("café au lait")), greeting("café au lait"),
         {"content-type": ["text/plain; charset=utf-8"]}),
        (["--http1.0", "-I", "/world"], "HTTP/1.0 200 OK", length(greeting("world")), b"", {}),
        (["--http1.1", "-I", "/world"], "HTTP/1.1 200 OK", length(greeting("world")), b"", {}),
        (["--http1.1", "-X", "POST", "-d", "ignored", "/posted"], "HTTP/1.1 200 OK", length(greeting("posted")),
         greeting("posted"), {}),
        (["--path-as-is", "/a/../b"], "HTTP/1.1 301 Moved Permanently", length(redirect), redirect,
         {"location": ["/b"]}),
        (["--path-as-is", "-L", "/a/../b"], "HTTP/1.1 200 OK", length(greeting("b")), greeting("b"), {}),
        (["--path-as-is", "-L", "--http1.0", "/x/./y//z"], "HTTP/1.0 200 OK", length(greeting("x/y/z")), greeting("x/y/z"), {}),
        (["--http1.1", "/" + LONG], "HTTP/1.1 200 OK", "chunked", greeting(LONG), {}),
        (["--http1.1", "--raw", "/" + LONG], "HTTP/1.1 200 OK", "chunked", chunked_raw, {}),
        (["--http1.0", "/" + LONG], "HTTP/1.0 200 OK", "close", greeting(LONG), {}),
    ]
    for args, status, frame, body, more in cases:
        what = " ".join(a if len(a) < 40 else a[:20] + "..." for a in args)
        got_status, headers, got_body = curl(*args[:-1], URL + args[-1])
        got = (got_status, framing(headers), got_body)
        if got != (status, frame, body):
            raise AssertionError(f"curl {what}:\n got  {(got[0], got[1], got[2][:200])}\n"
                                 f" want {(status, frame, body[:200])}")
        for name, want in more.items():
            if headers.get(name) != want:
                raise AssertionError(f"curl {what}: {name}: got {headers.get(name)}, want {want}")


def persistent_connection(server):
    conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
    moved = b'<a href="/four">Moved Permanently</a>.\n\n'
    cases = [
        # method, path, request body, status, response body, framing
        ("GET", "/one", None, 200, greeting("one"), length(greeting("one"))),
        ("HEAD", "/two", None, 200, b"", length(greeting("two"))),
        ("POST", "/three", b"payload", 200, greeting("three"), length(greeting("three"))),
        ("GET", "/" + LONG, None, 200, greeting(LONG), "chunked"),
        ("GET", "/a/../four", None, 301, moved, length(moved)),
        ("PUT", "/%E2%9C%93", b"x" * 5000, 200, greeting("\u2713"), length(greeting("\u2713"))),
        ("GET", "/five", None, 200, greeting("five"), length(greeting("five"))),
    ]
    local = None
    try:
        for method, path, body, status, want, frame in cases:
            conn.request(method, path, body=body)
            r = conn.getresponse()
            got = r.read()
            headers = {k.lower(): [v] for k, v in r.getheaders()}
            if (r.status, got, framing(headers)) != (status, want, frame):
                raise AssertionError(f"{method} {path[:40]}: got {(r.status, got[:200], framing(headers))}, "
                                     f"want {(status, want[:200], frame)}")
            if r.will_close:
                raise AssertionError(f"{method} {path[:40]}: the server asked to close the connection")
            # http.client opens a new connection by itself when the old one is gone: the local
            # address shows whether every request went over the first one.
            here = conn.sock.getsockname()
            if local is None:
                local = here
            elif here != local:
                raise AssertionError(f"{method} {path[:40]}: sent on a new connection {here}, not {local}")
    finally:
        conn.close()


def main():
    if not shutil.which("curl"):
        sys.exit("curl is missing: scripts/deps.sh installs it")
    server = start_server()
    try:
        failures = run_checks((curl_requests, persistent_connection), server)
        if server.poll() is not None:
            failures += 1
            print(f"FAIL the server exited with status {server.returncode}")
    finally:
        server.kill()
        server.wait()
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
