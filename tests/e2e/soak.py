#!/usr/bin/env python3
"""Soak: 10,000 concurrent keep-alive connections x 100 requests each through the real binary, with
every reply checked by the load client; then the server's resident memory must settle back near where
it started, its loops open, once the connections are gone.

Arguments: the server binary, the load client and, optionally, the requests each connection makes
(100; fewer where the machine is slow, as an emulated one is). Run inside a private network namespace.
"""
import os
import resource
import subprocess
import sys
import time

from wire import greet, wait_serving

server_bin, loadgen = sys.argv[1], sys.argv[2]
CONNECTIONS, REQUESTS = 10000, int(sys.argv[3]) if len(sys.argv) > 3 else 100
# What a crowd of connections may leave behind: free heap pages between what stays, for the process
# as a whole; and for each loop, the spare sessions it keeps for the next crowd (up to 16, each with
# its 16 KiB input buffer). The rest, a ring's receive buffers and the heap pages the crowd's
# connections and sessions held, goes back once the crowd has gone.
SLACK_KIB = 4 * 1024
SLACK_PER_LOOP_KIB = 16 * 16


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = subprocess.Popen([server_bin])
    try:
        wait_serving(server)
        # The listener takes connections before the loops are open; once one is greeted, they are.
        greet("start")
        start = rss_kib(server.pid)
        # One thread per loop.
        loops = len(os.listdir(f"/proc/{server.pid}/task"))
        slack = SLACK_KIB + loops * SLACK_PER_LOOP_KIB
        run = subprocess.run([loadgen, "-c", str(CONNECTIONS), "-n", str(REQUESTS), "-r", "500"],
                             capture_output=True, text=True, timeout=600)
        print(run.stdout.strip())
        if run.returncode != 0 or f"replies {CONNECTIONS * REQUESTS} errors 0" not in run.stdout:
            print("load client reported errors:", run.stderr)
            return 1
        # The loops close what the client left and give the memory back once its last connection is
        # gone: at once on a fast machine, some seconds later on a slow one (16 emulated CPUs on a
        # host of 2 cores took more than 10).
        deadline = time.monotonic() + 30
        while (after := rss_kib(server.pid)) > start + slack and time.monotonic() < deadline:
            time.sleep(0.2)
        print(f"rss at start {start} KiB, after the connections closed {after} KiB; {loops} loops, "
              f"slack {slack} KiB")
        if after > start + slack:
            print("memory did not settle")
            return 1
        if server.poll() is not None:
            print("server ended")
            return 1
        return 0
    finally:
        server.kill()
        server.wait()


sys.exit(main())
