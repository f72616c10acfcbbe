#!/usr/bin/env python3
"""The memory budget under hostile crowds, run by bench/hostile.sh inside a private network namespace,
or inside the user-mode kernel with cgroup v2 (UML=1), where sockets are charged to the limit too.

  hostile.py GREETER [WRAPPER]

For each kind of crowd (tests/e2e/hostile.py: heads that never end, pipelined requests never read)
and each size in SIZES (default 100 1000 10000): a fresh server in a memory cgroup of its own with a
limit of LIMIT_MIB (default 256), so that its budget is known; the crowd sends BYTES (default
1,000,000) per connection and holds its connections; then wrk measures well-behaved keep-alive
clients (50 connections, DURATION seconds, default 10) while the crowd stays. Reported: the budget,
peak RSS (VmHWM), RSS per hostile connection beyond the starting RSS, the crowd's summary, the p99
latency of the keep-alive clients against the same load without a crowd, and how long after the
crowd left RSS was back within 8 MiB of where it started (given up after 60 s). Under cgroup v2 also
the peak of memory.current with the socket memory in it, the OOM kills, and what the kernel held for
each hostile connection while the crowd stayed (`ss -tm`: the receive queue's and the send queue's
memory, median and largest; the TCP memory of /proc/net/sockstat). The server runs on core 0, the
crowd and wrk on core 1 (where there is one). WRAPPER runs the server through it (the epoll twin:
tests/without_io_uring with IO_URING=refused).
"""
import json
import os
import re
import subprocess
import sys
import threading
import time

GREETER = os.path.abspath(sys.argv[1])
WRAPPER = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
HERE = os.path.dirname(os.path.abspath(__file__))
CROWD = os.path.join(HERE, "..", "tests", "e2e", "hostile.py")
LIMIT_MIB = int(os.environ.get("LIMIT_MIB", "256"))
SIZES = [int(n) for n in os.environ.get("SIZES", "100 1000 10000").split()]
BYTES = int(os.environ.get("BYTES", "1000000"))
DURATION = int(os.environ.get("DURATION", "10"))
SET_ASIDE_MIB = 16  # as the server sets aside for itself


CORES = os.cpu_count() > 1


def pinned(core, command):
    return ["taskset", "-c", str(core), *command] if CORES else command


def cgroup(run):
    """A memory cgroup of this benchmark's own for one server (v2 where the memory controller is there,
    else v1): what one server left charged does not count for the next."""
    name = f"greeter-bench-{os.getpid()}-{run}"
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers") and \
            "memory" in open("/sys/fs/cgroup/cgroup.subtree_control").read():
        path, limit_file = f"/sys/fs/cgroup/{name}", "memory.max"
    else:
        path, limit_file = f"/sys/fs/cgroup/memory/{name}", "memory.limit_in_bytes"
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, limit_file), "w") as f:
        f.write(str(LIMIT_MIB << 20))
    return path


def rss(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(rf"^{field}:\s+(\d+)", f.read(), re.M).group(1)) * 1024


def wrk():
    run = subprocess.run(pinned(1, ["wrk", "-t1", "-c50", f"-d{DURATION}s", "--latency",
                                    "http://127.0.0.1:8080/bench"]), capture_output=True, text=True)
    out = run.stdout
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    if run.returncode != 0 or p99 is None:
        return float("nan"), 0.0  # no server to measure, or no request answered
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    return float(p99.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[p99.group(2)], rps


def serve(group):
    p = subprocess.Popen(pinned(0, ["sh", "-c", f"echo $$ > {group}/cgroup.procs && exec {WRAPPER} {GREETER}"]),
                         stderr=subprocess.DEVNULL)
    for _ in range(100):
        if subprocess.run(["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:8080/"]).returncode == 0:
            return p
        time.sleep(0.05)
    raise SystemExit("the server did not start")


class v2_watch(threading.Thread):
    """Samples memory.current every 50 ms under cgroup v2: the peak, and the socket memory at it."""

    def __init__(self, group):
        super().__init__(daemon=True)
        self.group, self.peak, self.sock, self.done = group, 0, 0, threading.Event()
        if os.path.exists(os.path.join(group, "memory.current")):
            self.start()

    def run(self):
        while not self.done.wait(0.05):
            try:
                current = int(open(os.path.join(self.group, "memory.current")).read())
                if current > self.peak:
                    stat = open(os.path.join(self.group, "memory.stat")).read()
                    self.peak, self.sock = current, int(re.search(r"^sock (\d+)", stat, re.M).group(1))
            except (OSError, AttributeError):
                return


def oom_kills(group):
    try:
        return int(re.search(r"^oom_kill (\d+)", open(os.path.join(group, "memory.events")).read(), re.M).group(1))
    except OSError:
        return 0


def kernel_share():
    """What the kernel holds for each of the server's connections: receive and send queues' memory."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", "( sport = :8080 )"],
                         capture_output=True, text=True).stdout
    held = sorted(int(m.group(1)) + int(m.group(2))
                  for m in re.finditer(r"skmem:\(r(\d+),rb\d+,t\d+,tb\d+,f\d+,w(\d+)", out))
    with open("/proc/net/sockstat") as f:
        pages = int(re.search(r"^TCP:.* mem (\d+)", f.read(), re.M).group(1))
    if not held:
        return "-"
    return f"{held[len(held) // 2] / 1024:.1f} / {held[-1] / 1024:.1f} KiB ({pages * 4096 / 2**20:.1f} MiB)"


def remove(group):
    for _ in range(50):
        try:
            os.rmdir(group)
            return
        except FileNotFoundError:
            return
        except OSError:
            time.sleep(0.1)  # its sockets are still being freed


def main():
    groups = []
    budget = max(4, (LIMIT_MIB - SET_ASIDE_MIB) // 2)
    print(f"limit {LIMIT_MIB} MiB, budget {budget} MiB; {BYTES:,} bytes per hostile connection")
    try:
        groups.append(cgroup(len(groups)))
        p = serve(groups[-1])
        quiet_p99, quiet_rps = wrk()
        p.terminate()
        p.wait()
        print(f"without a crowd: p99 {quiet_p99:.2f} ms, {quiet_rps:,.0f} requests/s")
        print("| crowd | connections | peak RSS | RSS per connection | peak memory.current (sock) | kernel per connection, "
              "median / largest (all TCP) | OOM kills | 431s | p99 during (vs without) | requests/s during | RSS back after |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for kind in ("head", "pipeline"):
            for n in SIZES:
                groups.append(cgroup(len(groups)))
                group = groups[-1]
                p = serve(group)
                start = rss(p.pid)
                watch = v2_watch(group)
                kills = oom_kills(group)
                crowd = subprocess.Popen(pinned(1, [sys.executable, CROWD, kind, str(n), "8080", str(BYTES)]),
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                summary = json.loads(crowd.stdout.readline())
                share = kernel_share()
                p99, rps = wrk()
                alive = p.poll() is None
                peak = rss(p.pid, "VmHWM") if alive else 0
                crowd.stdin.close()
                crowd.wait()
                left = time.monotonic()
                while p.poll() is None and rss(p.pid) > start + 8 * 2**20 and time.monotonic() - left < 60:
                    time.sleep(0.25)
                back = time.monotonic() - left
                after = rss(p.pid) if p.poll() is None else 0
                watch.done.set()
                refused = summary["replies"].get("431", 0)
                print(f"| {kind} | {n:,} | {peak / 2**20:.1f} MiB | {(peak - start) / n / 1024:.1f} KiB | "
                      f"{watch.peak / 2**20:.1f} MiB ({watch.sock / 2**20:.1f}) | {share} | {oom_kills(group) - kills} | {refused:,} | "
                      f"{p99:.2f} ms ({p99 / quiet_p99:.2f}x) | {rps:,.0f} | {back:.1f} s ({after / 2**20:.1f} MiB) |"
                      + ("" if alive else " **server gone**"), flush=True)
                p.terminate()
                p.wait()
    finally:
        for group in groups:
            remove(group)


if __name__ == "__main__":
    main()
