#!/usr/bin/env python3
"""Context switches and CPU per request of servers under one wrk load, in alternating rounds: what a
wake of the loop costs shows here, where a throughput figure hides it. Run it inside a private network
namespace, as root:

    unshare --net tests/e2e/in_netns.sh python3 bench/wakes.py ROUNDS SECONDS LOAD NAME=COMMAND...

LOAD: "conn" (wrk -H "Connection: close": a new connection per request) or "pipe" (pipelined x16,
bench/pipeline.lua). Each round runs every server in turn on SERVER_CORE (default 0), wrk -t1 -c50 on
LOAD_CORES (default 1) for SECONDS, counting the server's context switches and CPU time from /proc,
every thread's (the ring's kernel worker included). Prints each round, then the medians, then each
pair of servers (first and second, third and fourth, ...) as the ratio of their CPU per request in
each round.

    unshare --net tests/e2e/in_netns.sh python3 bench/wakes.py 5 5 conn "ring=build-release/greeter" \\
        "ring before=/tmp/old/greeter" "ring floor=build-release/floor -r"
"""
import json
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import HERE, TICK, process_ticks, wait_serving  # noqa: E402  (bench/compare.py)


# Each thread's context switches, by thread: a thread that starts during the load counts from 0.
def switches_of(pid):
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            status = open(f"/proc/{pid}/task/{tid}/status").read()
        except OSError:
            continue
        counts[tid] = sum(int(n) for n in re.findall(r"ctxt_switches:\s+(\d+)", status))
    return counts
rounds, seconds, load = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
servers = [a.split("=", 1) for a in sys.argv[4:]]
server_core, load_cores = os.environ.get("SERVER_CORE", "0"), os.environ.get("LOAD_CORES", "1")
results = {name: [] for name, _ in servers}
for r in range(rounds):
    for name, command in servers:
        subprocess.run(["ss", "-K", "state", "time-wait"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = subprocess.Popen(["taskset", "-c", server_core] + command.split(), stderr=subprocess.DEVNULL)
        if not wait_serving():
            sys.exit(f"{name} did not start")
        time.sleep(0.3)
        wrk = ["taskset", "-c", load_cores, "wrk", "-t1", "-c50", f"-d{seconds}s"]
        wrk += ["-s", os.path.join(HERE, "pipeline.lua")] if load == "pipe" else ["-H", "Connection: close"]
        pid = server.pid
        before = (process_ticks(pid), switches_of(pid))
        text = subprocess.run(wrk + ["http://127.0.0.1:8080/world"], capture_output=True, text=True).stdout
        after = (process_ticks(pid), switches_of(pid))
        server.kill()
        server.wait()
        requests = int(re.search(r"(\d+) requests in", text).group(1))
        switches = sum(n - before[1].get(tid, 0) for tid, n in after[1].items())
        cpu_us = (after[0] - before[0]) * 1e6 / TICK
        row = {"rps": requests / seconds, "switches": switches / requests, "cpu_us": cpu_us / requests}
        results[name].append(row)
        print(r, name, json.dumps(row), flush=True)
print("| server | req/s | context switches per request | CPU us per request |")
print("|---|---|---|---|")
for name, rows in results.items():
    median = lambda k: statistics.median(x[k] for x in rows)
    print(f"| {name} | {median('rps'):,.0f} | {median('switches'):.3f} | {median('cpu_us'):.2f} |")
names = [name for name, _ in servers]
for a, b in zip(names[0::2], names[1::2]):
    ratios = [x["cpu_us"] / y["cpu_us"] for x, y in zip(results[a], results[b])]
    print(f"{a} / {b}, CPU per request in each round: " + " ".join(f"{q:.2f}" for q in ratios) +
          f", median {statistics.median(ratios):.2f}")
