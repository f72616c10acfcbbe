#!/usr/bin/env python3
"""The memory budget under hostile crowds, run by bench/hostile.sh inside a private network namespace.

  hostile.py GREETER

For each kind of crowd (tests/e2e/hostile.py: heads that never end, pipelined requests never read)
and each size in SIZES (default 100 1000 10000): a fresh server in a memory cgroup of its own with a
limit of LIMIT_MIB (default 256), so that its budget is known; the crowd sends BYTES (default
1,000,000) per connection and holds its connections; then wrk measures well-behaved keep-alive
clients (50 connections, DURATION seconds, default 10) while the crowd stays. Reported: the budget,
peak RSS (VmHWM), RSS per hostile connection beyond the starting RSS, the crowd's summary, the p99
latency of the keep-alive clients against the same load without a crowd, and how long after the
crowd left RSS was back within 8 MiB of where it started (given up after 60 s). The server runs on core 0, the crowd and wrk on core 1.
"""
import json
import os
import re
import subprocess
import sys
import time

GREETER = os.path.abspath(sys.argv[1])
HERE = os.path.dirname(os.path.abspath(__file__))
CROWD = os.path.join(HERE, "..", "tests", "e2e", "hostile.py")
LIMIT_MIB = int(os.environ.get("LIMIT_MIB", "256"))
SIZES = [int(n) for n in os.environ.get("SIZES", "100 1000 10000").split()]
BYTES = int(os.environ.get("BYTES", "1000000"))
DURATION = int(os.environ.get("DURATION", "10"))
SET_ASIDE_MIB = 16  # as the server sets aside for itself


def cgroup():
    """A memory cgroup of this benchmark's own (v2 where the memory controller is there, else v1)."""
    name = f"greeter-bench-{os.getpid()}"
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
    out = subprocess.run(["taskset", "-c", "1", "wrk", "-t1", "-c50", f"-d{DURATION}s", "--latency",
                          "http://127.0.0.1:8080/bench"], capture_output=True, text=True, check=True).stdout
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    return float(p99.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[p99.group(2)], rps


def serve(group):
    p = subprocess.Popen(["taskset", "-c", "0", "sh", "-c", f"echo $$ > {group}/cgroup.procs && exec {GREETER}"],
                         stderr=subprocess.DEVNULL)
    for _ in range(100):
        if subprocess.run(["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:8080/"]).returncode == 0:
            return p
        time.sleep(0.05)
    raise SystemExit("the server did not start")


def main():
    group = cgroup()
    budget = max(4, (LIMIT_MIB - SET_ASIDE_MIB) // 2)
    print(f"limit {LIMIT_MIB} MiB, budget {budget} MiB; {BYTES:,} bytes per hostile connection")
    try:
        p = serve(group)
        quiet_p99, quiet_rps = wrk()
        p.terminate()
        p.wait()
        print(f"without a crowd: p99 {quiet_p99:.2f} ms, {quiet_rps:,.0f} requests/s")
        print("| crowd | connections | peak RSS | RSS per connection | 431s | p99 during (vs without) | requests/s during | RSS back after |")
        print("|---|---|---|---|---|---|---|---|")
        for kind in ("head", "pipeline"):
            for n in SIZES:
                p = serve(group)
                start = rss(p.pid)
                crowd = subprocess.Popen(["taskset", "-c", "1", sys.executable, CROWD, kind, str(n), "8080", str(BYTES)],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                summary = json.loads(crowd.stdout.readline())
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
                refused = summary["replies"].get("431", 0)
                print(f"| {kind} | {n:,} | {peak / 2**20:.1f} MiB | {(peak - start) / n / 1024:.1f} KiB | {refused:,} | "
                      f"{p99:.2f} ms ({p99 / quiet_p99:.2f}x) | {rps:,.0f} | {back:.1f} s ({after / 2**20:.1f} MiB) |"
                      + ("" if alive else " **server gone**"), flush=True)
                p.terminate()
                p.wait()
    finally:
        os.rmdir(group) if os.path.isdir(group) else None


if __name__ == "__main__":
    main()
