#!/usr/bin/env python3
"""The memory budget on both kinds of loop, under any build (the sanitizers' too).

Run as root inside a private network namespace (see in_netns.sh):

  test_memory.py WITHOUT_IO_URING GREETER [sanitized]

The service starts in a memory cgroup of this test's own (v2 where the memory controller is there,
else v1) with a 128 MiB limit, which gives it a budget of 56 MiB; once it serves, the limit is raised
to 4 GiB, so that a sanitizer's own memory cannot get it killed while the budget stays as it was
found. Against it, on the ring and then on the epoll twin (WITHOUT_IO_URING with IO_URING=refused):
1,000 connections each sending 300,000 bytes of a head that never ends, then 1,000 that pipeline
as many bytes of requests and never read (hostile.py): 300 MB, well beyond the budget. The service must serve a new client during each crowd and
after it, and close every hostile connection once the crowd has left; a sanitizer must report
nothing. Without a sanitizer (whose own memory would blur it) the process's peak RSS must also stay
under 160 MiB, where the crowd sent 300 MB: the container test checks the memory figures closely.
"""
import json
import os
import subprocess
import sys
import time

import wire
from wire import run_checks, sockets, wait_serving

WITHOUT_IO_URING = os.path.abspath(sys.argv[1])
GREETER = os.path.abspath(sys.argv[2])
SANITIZED = sys.argv[3:] == ["sanitized"]
MAX_PEAK = 160 << 20
HOSTILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile.py")


def make_cgroup():
    name = f"greeter-memory-test-{os.getpid()}"
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers") and \
            "memory" in open("/sys/fs/cgroup/cgroup.subtree_control").read().split():
        return f"/sys/fs/cgroup/{name}", "memory.max"
    return f"/sys/fs/cgroup/memory/{name}", "memory.limit_in_bytes"


def greet(name):
    # The crowds keep the loops busy, the more so under a sanitizer: this checks that a client is served,
    # not how fast (the benchmarks measure that).
    wire.greet(name, timeout=60)


def crowds(command, env):
    group, limit = make_cgroup()
    os.makedirs(group)
    try:
        with open(os.path.join(group, limit), "w") as f:
            f.write(str(128 << 20))
        proc = subprocess.Popen(["sh", "-c", f'echo $$ > {group}/cgroup.procs && exec "$@"', "sh", *command],
                                env=env, stderr=subprocess.PIPE)
        try:
            wait_serving(proc)
            # The listener takes connections before the service has read its limit; once a client is
            # greeted, it has.
            greet("before")
            with open(os.path.join(group, limit), "w") as f:
                f.write(str(4 << 30))
            idle = sockets(proc.pid)
            for kind in ("head", "pipeline"):
                crowd = subprocess.Popen([sys.executable, HOSTILE, kind, "1000", "8080", "300000"], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True)
                try:
                    greet("during")
                    summary = json.loads(crowd.stdout.readline())
                    greet("during")
                    if proc.poll() is not None:
                        raise AssertionError(f"{kind}: the service exited with status {proc.returncode}")
                finally:
                    crowd.stdin.close()
                    crowd.wait(timeout=60)
                # What the crowd left in the sockets is read first (slowly under a sanitizer).
                deadline = time.monotonic() + 60
                while sockets(proc.pid) > idle and time.monotonic() < deadline:
                    time.sleep(0.1)
                if sockets(proc.pid) > idle:
                    raise AssertionError(f"{kind}: {sockets(proc.pid)} sockets 60 s after the crowd left, {idle} before it")
                greet("after")
                with open(f"/proc/{proc.pid}/status") as f:
                    peak = int(next(l for l in f if l.startswith("VmHWM:")).split()[1]) << 10
                print(f"     {kind}: {summary}; peak RSS {peak / 2**20:.1f} MiB")
                if not SANITIZED and peak > MAX_PEAK:
                    raise AssertionError(f"{kind}: peak RSS {peak / 2**20:.1f} MiB, over {MAX_PEAK >> 20} MiB")
        finally:
            proc.kill()
            err = proc.communicate()[1].decode(errors="replace")
            if "ERROR" in err or "runtime error" in err:
                raise AssertionError(f"sanitizer report:\n{err[-4000:]}")
    finally:
        os.rmdir(group)


def on_the_ring():
    crowds([GREETER], dict(os.environ))


def on_the_epoll_twin():
    crowds([WITHOUT_IO_URING, GREETER], dict(os.environ, IO_URING="refused"))


if __name__ == "__main__":
    sys.exit(1 if run_checks([on_the_ring, on_the_epoll_twin]) else 0)
