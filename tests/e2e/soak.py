#!/usr/bin/env python3
"""Soak: 10,000 concurrent keep-alive connections x 100 requests each through the real binary, with
every reply checked by the load client; then the server's resident memory must settle back near where
it started once the connections are gone.

Arguments: the server binary and the load client. Run inside a private network namespace.
"""
import resource
import subprocess
import sys
import time

from wire import wait_serving

server_bin, loadgen = sys.argv[1], sys.argv[2]
CONNECTIONS, REQUESTS = 10000, 100
# What a crowd of connections may leave behind for reuse: the reactor keeps the state of every
# descriptor it has registered, and freed heap pages between them stay with the process.
SLACK_KIB = 12 * 1024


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
        start = rss_kib(server.pid)
        run = subprocess.run([loadgen, "-c", str(CONNECTIONS), "-n", str(REQUESTS), "-r", "500"],
                             capture_output=True, text=True, timeout=600)
        print(run.stdout.strip())
        if run.returncode != 0 or f"replies {CONNECTIONS * REQUESTS} errors 0" not in run.stdout:
            print("load client reported errors:", run.stderr)
            return 1
        time.sleep(1)
        after = rss_kib(server.pid)
        print(f"rss at start {start} KiB, after the connections closed {after} KiB")
        if after > start + SLACK_KIB:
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
