#!/usr/bin/env python3
"""The memory budget where the kernel charges each socket's buffers to the service's own limit.

Run as root in a kernel whose memory controller is on cgroup v2 (tests/uml/run.sh boots one, and
tests/vm/run.sh boots Debian's own):

  test_memory_v2.py WITHOUT_IO_URING GREETER [CROWD [LIMIT_MIB]]

The service runs in a cgroup of this test's own with memory.max LIMIT_MIB (128), on the ring and then
on the epoll twin (WITHOUT_IO_URING with IO_URING=refused), against crowds of CROWD (1,000) hostile
clients (hostile.py): each sending 1,000,000 bytes of a head that never ends; each pipelining
1,000,000 bytes of requests and reading none of the replies; both crowds at once; 3,000 clients that
connect and send nothing (each counted at first as if its head were coming). The service must
never be killed for memory (memory.events: oom_kill 0), its memory.current must stay below 90% of the
limit, it must greet a new client during each crowd and after it, and once the crowd has gone every
connection must close and its memory.current must come back within 16 MiB of where it began, and stay
there. Each run prints the peak of memory.current and what the sockets and the process's own pages
held at it. CROWDS in the environment ("head", "pipeline", "both" or "idle", each with ":SIZE" for
other than CROWD clients, separated by spaces) runs those crowds instead; BACKEND ("ring" or "twin")
runs one backend alone.
"""
import json
import os
import subprocess
import sys
import threading
import time

import wire
from wire import rings, run_checks, sockets, wait_serving

WITHOUT_IO_URING = os.path.abspath(sys.argv[1])
GREETER = os.path.abspath(sys.argv[2])
CROWD = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
LIMIT = (int(sys.argv[4]) if len(sys.argv) > 4 else 128) << 20
HOSTILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile.py")
CGROUP = "/sys/fs/cgroup"
COME_BACK = 16 << 20
PEAK = LIMIT * 9 // 10
# Each crowd as KIND[:SIZE]: "head", "pipeline", "both", or "idle" (clients that connect and send
# nothing), of CROWD clients (each, for "both") or SIZE.
CROWDS = [(["head", "pipeline"] if kind == "both" else [kind], int(size) if size else CROWD)
          for kind, _, size in (c.partition(":") for c in
                                os.environ.get("CROWDS", "head pipeline both idle:3000").split())]


def read(group, name):
    with open(os.path.join(group, name)) as f:
        return f.read()


def stat(group, key):
    return next(int(l.split()[1]) for l in read(group, "memory.stat").splitlines() if l.startswith(key + " "))


def oom_kills(group):
    return next(int(l.split()[1]) for l in read(group, "memory.events").splitlines() if l.startswith("oom_kill "))


class peak_watch(threading.Thread):
    """Samples memory.current every 50 ms; keeps the peak and what the sockets and the process's own
    pages held then."""

    def __init__(self, group):
        super().__init__(daemon=True)
        self.group, self.peak, self.sock, self.anon, self.done = group, 0, 0, 0, threading.Event()
        self.start()

    def run(self):
        while not self.done.wait(0.05):
            try:
                current = int(read(self.group, "memory.current"))
                if current > self.peak:
                    self.peak, self.sock, self.anon = current, stat(self.group, "sock"), stat(self.group, "anon")
            except (OSError, StopIteration):
                return


def crowds(command, env, ring):
    if "memory" not in read(CGROUP, "cgroup.subtree_control").split():
        raise AssertionError("no cgroup v2 memory controller here: run under tests/uml/run.sh")
    group = os.path.join(CGROUP, f"greeter-memory-v2-{os.getpid()}")
    os.makedirs(group)
    try:
        with open(os.path.join(group, "memory.max"), "w") as f:
            f.write(str(LIMIT))
        proc = subprocess.Popen(["sh", "-c", f'echo $$ > {group}/cgroup.procs && exec "$@"', "sh", *command],
                                env=env, stderr=subprocess.PIPE)
        try:
            wait_serving(proc, seconds=30)
            # Greeted, it has opened its loops: the listener accepts before they are open.
            wire.greet("before", timeout=60)
            backend = "the ring" if ring else "the epoll twin"
            if (rings(proc.pid) > 0) != ring:
                raise AssertionError(f"{backend} does not serve")
            print(f"     {backend} serves")
            start = int(read(group, "memory.current"))
            for kinds, size in CROWDS:
                watch = peak_watch(group)
                crowd = [subprocess.Popen([sys.executable, HOSTILE, "head" if kind == "idle" else kind, str(size),
                                           "8080", "0" if kind == "idle" else "1000000"],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                         for kind in kinds]
                # Beyond what the budget admits at once, a new client waits in the listener's queue
                # behind the crowd until memory frees.
                wait = 60 if size <= 1000 else 120
                try:
                    wire.greet("during", timeout=wait)
                    summaries = [json.loads(c.stdout.readline()) for c in crowd]
                    wire.greet("during", timeout=wait)
                finally:
                    for c in crowd:
                        c.stdin.close()
                        c.wait(timeout=120)
                wire.greet("after", timeout=60)
                # Every connection closes, the last greeting's too: the listener is its only socket left.
                deadline = time.monotonic() + 60
                while (left := sockets(proc.pid)) > 1 and time.monotonic() < deadline:
                    time.sleep(0.1)
                # The allocator's free pages go back after a second with nothing to do; then nothing
                # the idle process holds may grow again (as a kernel's background collapse of huge pages
                # would make it, a few MiB at a time, some seconds apart).
                deadline = time.monotonic() + 10
                while int(read(group, "memory.current")) > start + COME_BACK and time.monotonic() < deadline:
                    time.sleep(0.2)
                time.sleep(10)
                watch.done.set()
                watch.join()
                after = int(read(group, "memory.current"))
                name = f"{size:,} " + " and ".join(kinds)
                print(f"     {name}: {summaries}; peak memory.current {watch.peak / 2**20:.1f} MiB "
                      f"(sock {watch.sock / 2**20:.1f} MiB, anon {watch.anon / 2**20:.1f} MiB), "
                      f"after {after / 2**20:.1f} MiB, before {start / 2**20:.1f} MiB")
                if oom_kills(group) or proc.poll() is not None:
                    raise AssertionError(f"{name}: killed for memory ({oom_kills(group)} OOM kills, "
                                         f"exit status {proc.poll()})")
                if watch.peak > PEAK:
                    raise AssertionError(f"{name}: memory.current peaked at {watch.peak / 2**20:.1f} MiB, "
                                         f"beyond {PEAK / 2**20:.1f} MiB of {LIMIT / 2**20:.0f}")
                if left > 1:
                    raise AssertionError(f"{name}: {left - 1} connections open 60 s after the crowd left")
                if after > start + COME_BACK:
                    raise AssertionError(f"{name}: memory.current {after / 2**20:.1f} MiB after the crowd, "
                                         f"{start / 2**20:.1f} MiB before it")
        finally:
            proc.kill()
            proc.communicate()
    finally:
        for _ in range(50):
            try:
                os.rmdir(group)
                break
            except OSError:
                time.sleep(0.1)  # the killed process leaves the group a moment later


def on_the_ring():
    crowds([GREETER], dict(os.environ), ring=True)


def on_the_epoll_twin():
    crowds([WITHOUT_IO_URING, GREETER], dict(os.environ, IO_URING="refused"), ring=False)


if __name__ == "__main__":
    legs = {"ring": [on_the_ring], "twin": [on_the_epoll_twin]}.get(os.environ.get("BACKEND", ""),
                                                                     [on_the_ring, on_the_epoll_twin])
    sys.exit(1 if run_checks(legs) else 0)
