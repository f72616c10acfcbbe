#!/usr/bin/env python3
"""A crowd of hostile clients, for the memory tests and benchmarks.

  hostile.py KIND N [PORT [BYTES]]

opens N connections to 127.0.0.1:PORT (8080) and on each sends up to BYTES (1,000,000) bytes, as fast
as the server takes them:
  head      a request head that never ends: a request line, Host, then 1,000-byte header lines;
  pipeline  one request after another, none of whose replies is ever read.
With BYTES 0 the clients connect and send nothing.
Once every connection has sent all, been refused or stalled for 2 s (the server reads no more), it
prints one line of JSON (connections made, bytes sent, connections refused, replies to the heads:
status code and count) and holds the connections open until its standard input closes; then it closes
them all at once and exits.
"""
import json
import selectors
import socket
import sys
import time

STALL = 2.0
CHUNK = 65536


def payload(kind, size):
    if kind == "head":
        line = b"X-Pad: " + b"a" * 991 + b"\r\n"
        head = b"GET /hostile HTTP/1.1\r\nHost: a\r\n"
        return (head + line * (size // len(line) + 1))[:size]
    request = b"GET /hostile HTTP/1.1\r\nHost: a\r\n\r\n"
    return (request * (size // len(request) + 1))[:size]


def main():
    kind, n = sys.argv[1], int(sys.argv[2])
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 8080
    size = int(sys.argv[4]) if len(sys.argv) > 4 else 1_000_000
    data = memoryview(payload(kind, size))
    sel = selectors.DefaultSelector()
    conns = {}
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        conns[s] = {"sent": 0, "reply": b""}
        sel.register(s, selectors.EVENT_WRITE | (selectors.EVENT_READ if kind == "head" else 0))
    made, refused, total = 0, 0, 0
    last_progress = time.monotonic()
    active = len(conns)
    while active and time.monotonic() - last_progress < STALL:
        for key, events in sel.select(timeout=0.2):
            s, st = key.fileobj, conns[key.fileobj]
            try:
                if events & selectors.EVENT_READ:
                    got = s.recv(65536)
                    if not got:
                        raise ConnectionResetError
                    st["reply"] += got
                if events & selectors.EVENT_WRITE:
                    if st["sent"] == 0:
                        made += 1
                    sent = s.send(data[st["sent"]:st["sent"] + CHUNK])
                    st["sent"] += sent
                    total += sent
                    last_progress = time.monotonic()
                    if st["sent"] >= len(data):
                        sel.modify(s, selectors.EVENT_READ) if kind == "head" else sel.unregister(s)
                        active -= 1
                        st["done"] = True
            except (ConnectionError, OSError):
                sel.unregister(s)
                refused += 1
                if not st.get("done"):
                    active -= 1
                st["done"] = True
    replies = {}
    for st in conns.values():
        if st["reply"]:
            code = st["reply"][9:12].decode(errors="replace")
            replies[code] = replies.get(code, 0) + 1
    print(json.dumps({"connections": made, "bytes": total, "refused": refused, "replies": replies}), flush=True)
    sys.stdin.read()
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
