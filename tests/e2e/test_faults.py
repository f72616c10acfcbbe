#!/usr/bin/env python3
"""End-to-end: the server lives through failed allocations.

Usage: test_faults.py <greeter> <failing_malloc.so> <without_io_uring> <failing_wait.so>
<counting_accept.so> <loadgen>. Run inside a
private network namespace (see in_netns.sh). For each rate, the server runs with an allocator that fails
every Nth allocation during a window, while clients open connections, pipeline requests and ask for
greetings of every size, long ones included. Afterwards the process must be alive and answer every
request exactly, and nothing may have been logged for the connections the failures ended.

Then a loop other than the first fails for good: serving ends with one fatal line naming the call that
failed, and exit status 1. Last, with several loops, each accepts connections of its own, counted from
outside the service, on both backends.
"""
import collections
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

from test_service import Server
from wire import STAMP, check, greeting, normal, read_all

GREETER, FAILING_MALLOC = sys.argv[1], os.path.abspath(sys.argv[2])
WITHOUT_IO_URING, FAILING_WAIT = sys.argv[3], os.path.abspath(sys.argv[4])
COUNTING_ACCEPT, LOADGEN = os.path.abspath(sys.argv[5]), sys.argv[6]
WINDOW_OPENS, WINDOW_LASTS = 0.5, 4.0  # seconds after the server starts


def request(name, extra=b""):
    return b"GET /" + name + b" HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n"


def load(until, seed, outcome):
    """One client until `until`: new connections, pipelined requests, short and long greetings.
    Connections the failures end are counted, not checked."""
    rng = random.Random(seed)
    while time.time() < until:
        names = [bytes([97 + rng.randrange(26)]) * rng.choice([1, 100, 2049, 3000, 20000, 200000])
                 for _ in range(rng.choice([1, 1, 4, 16]))]
        data = b"".join(request(n) for n in names[:-1]) + request(names[-1], b"Connection: close\r\n")
        try:
            with socket.create_connection(("127.0.0.1", 8080), timeout=5) as s:
                s.sendall(data)
                got = read_all(s)
            last = b"love " + names[-1] + b"!"
            outcome["whole" if last in got[-len(last) - 16:] else "cut"] += 1
        except OSError:
            outcome["cut"] += 1


def survives(every):
    env = dict(os.environ, LD_PRELOAD=FAILING_MALLOC, FAIL_EVERY=str(every),
               FAIL_AFTER_MS=str(int(WINDOW_OPENS * 1000)), FAIL_FOR_MS=str(int(WINDOW_LASTS * 1000)))
    started = time.time()
    server = Server(env=env, command=[GREETER])
    try:
        outcome = {"whole": 0, "cut": 0}
        until = started + WINDOW_OPENS + WINDOW_LASTS + 0.2
        clients = [threading.Thread(target=load, args=(until, seed, outcome)) for seed in range(8)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        check(server.proc.poll(), None, f"the server is alive after failing every {every}th allocation")
        # Every request on a new connection now gets its exact greeting, on every loop.
        for i in range(8):
            name = b"after%d" % i
            check(normal(read_all_of(request(name, b"Connection: close\r\n"))), greeting(name, connection=b"close"),
                  "a greeting after the failures")
        pipelined = b"".join(request(b"p%d" % i) for i in range(16)) + request(b"last", b"Connection: close\r\n")
        want = b"".join(greeting(b"p%d" % i) for i in range(16)) + greeting(b"last", connection=b"close")
        check(normal(read_all_of(pipelined)), want, "pipelined greetings after the failures")
        long_name = b"L" * 3000
        body = b"Hi there, I love " + long_name + b"!"
        check(normal(read_all_of(request(long_name, b"Connection: close\r\n"))),
              b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n", "a long greeting after the failures")
        empty = [line for line in server.stderr().splitlines() if re.fullmatch(STAMP.rstrip() + r"\s*", line)]
        check(empty, [], "log lines with an empty message")
        check(server.stderr(), "", "nothing logged for the connections the failures ended")
        print(f"ok   every {every}th allocation failing: {outcome['whole']} exchanges whole, "
              f"{outcome['cut']} cut short by a failure")
        return outcome["cut"]
    finally:
        server.stop()


def read_all_of(data):
    with socket.create_connection(("127.0.0.1", 8080), timeout=5) as s:
        s.sendall(data)
        return read_all(s)


def another_loop_fails():
    """On the epoll twin, every loop but the first fails its wait for good once a second has passed. It
    can serve nothing more: it stops the first, and the process ends as when the first fails."""
    if len(os.sched_getaffinity(0)) < 2:
        print("skip another loop failing: one core, one loop")
        return
    env = dict(os.environ, LD_PRELOAD=FAILING_WAIT, FAIL_WAIT_AFTER_MS="1000")
    server = Server(env=env, command=[WITHOUT_IO_URING, GREETER])
    try:
        time.sleep(1.2)
        # Connections that arrive together wake other loops than the first, whose next wait fails; one
        # at a time, they could all go to the first, waiting alone each time one arrives.
        deadline = time.monotonic() + 10
        while server.proc.poll() is None and time.monotonic() < deadline:
            sockets = []
            try:
                for i in range(8):
                    sockets.append(socket.create_connection(("127.0.0.1", 8080), timeout=2))
                for i, s in enumerate(sockets):
                    s.sendall(request(b"w%d" % i, b"Connection: close\r\n"))
                for s in sockets:
                    read_all(s)
            except OSError:
                pass
            finally:
                for s in sockets:
                    s.close()
        try:
            status = server.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            status = None
        check(status, 1, "the exit status once another loop has failed")
        lines = server.stderr().splitlines()
        fatal = STAMP + r"accept tcp (\[::\]|0\.0\.0\.0):8080: epoll_wait: bad file descriptor"
        check([bool(re.fullmatch(fatal, line)) for line in lines], [True], "the fatal line: " + repr(lines))
        print("ok   another loop failing for good ends serving with its fatal line")
    finally:
        server.stop()


def every_loop_accepts():
    """With up to four loops, one per CPU the service is given, every loop accepts connections of its
    own: the accepts are counted per thread by a preloaded accept4. Each connection goes to one waiting
    loop, so a loop that is quick enough may take many in a row: bursts of new connections come until
    each loop has taken some, or 20 s have passed."""
    cpus = sorted(os.sched_getaffinity(0))[:4]
    if len(cpus) < 2:
        print("skip every loop accepting: one core, one loop")
        return
    taskset = ["taskset", "-c", ",".join(map(str, cpus))]
    for name, command in (("ring", [GREETER]), ("epoll twin", [WITHOUT_IO_URING, GREETER])):
        with tempfile.NamedTemporaryFile() as accepts:
            env = dict(os.environ, LD_PRELOAD=COUNTING_ACCEPT, ACCEPT_LOG=accepts.name)
            server = Server(env=env, command=taskset + command)
            try:
                deadline = time.monotonic() + 20
                while True:
                    # 400 connections, 50 opened at a time, one request each.
                    subprocess.run([LOADGEN, "-c", "400", "-n", "1", "-r", "50"], check=True,
                                   capture_output=True, timeout=60)
                    accepts.seek(0)
                    per_thread = collections.Counter(accepts.read().decode().split())
                    if len(per_thread) >= len(cpus) or time.monotonic() > deadline:
                        break
                threads = set(os.listdir(f"/proc/{server.proc.pid}/task"))
                check(set(per_thread) <= threads, True, f"{name}: accepting threads {per_thread} of {threads}")
                check(len(per_thread), len(cpus), f"{name}: loops that accepted, of {len(cpus)}: {per_thread}")
                print(f"ok   {name}: each of {len(cpus)} loops accepts: {sorted(per_thread.values())}")
            finally:
                server.stop()


def main():
    cut = 0
    for every in (20, 50, 100, 300):
        cut += survives(every)
    # The failures did reach the server: without any, this test proves nothing.
    if cut == 0:
        raise AssertionError("no exchange was cut short: the failing allocator had no effect")
    another_loop_fails()
    every_loop_accepts()


if __name__ == "__main__":
    main()
