#!/usr/bin/env python3
"""Context switches and CPU per request of servers under one wrk load, in alternating rounds: what a
wake of the loop costs shows here, where a throughput figure hides it. Run it inside a private network
namespace, as root:

    unshare --net tests/e2e/in_netns.sh python3 bench/wakes.py ROUNDS SECONDS LOAD NAME=COMMAND...

LOAD: "conn" (wrk -H "Connection: close": a new connection per request) or "pipe" (pipelined x16,
bench/pipeline.lua). Each round runs every server in turn on SERVER_CORE (default 0), wrk -t1 -c50 on
LOAD_CORES (default 1) for SECONDS, perf counting the server's context switches and task-clock. Prints
each round, then the medians, then each pair of servers (first and second, third and fourth, ...) as
the ratio of their CPU per request in each round.

    unshare --net tests/e2e/in_netns.sh python3 bench/wakes.py 5 5 conn "ring=build-release/greeter" \\
        "ring before=/tmp/old/greeter" "ring floor=build-release/floor -r"
"""
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
rounds, seconds, load = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
servers = [a.split("=", 1) for a in sys.argv[4:]]
server_core, load_cores = os.environ.get("SERVER_CORE", "0"), os.environ.get("LOAD_CORES", "1")
results = {name: [] for name, _ in servers}
for r in range(rounds):
    for name, command in servers:
        subprocess.run(["ss", "-K", "state", "time-wait"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = subprocess.Popen(["taskset", "-c", server_core] + command.split(), stderr=subprocess.DEVNULL)
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
                break
            except OSError:
                time.sleep(0.01)
        time.sleep(0.3)
        out = tempfile.mkdtemp()
        perf = subprocess.Popen(["perf", "stat", "-x,", "-o", out + "/perf", "-e", "context-switches,task-clock",
                                 "-p", str(server.pid)])
        time.sleep(0.2)
        wrk = ["taskset", "-c", load_cores, "wrk", "-t1", "-c50", f"-d{seconds}s"]
        wrk += ["-s", os.path.join(HERE, "pipeline.lua")] if load == "pipe" else ["-H", "Connection: close"]
        text = subprocess.run(wrk + ["http://127.0.0.1:8080/world"], capture_output=True, text=True).stdout
        perf.send_signal(2)
        perf.wait()
        server.kill()
        server.wait()
        requests = int(re.search(r"(\d+) requests in", text).group(1))
        switches = task_ms = 0.0
        for line in open(out + "/perf"):
            f = line.split(",")
            if len(f) > 2 and f[2] == "context-switches":
                switches = float(f[0])
            if len(f) > 2 and f[2] == "task-clock":
                task_ms = float(f[0])
        row = {"rps": requests / seconds, "switches": switches / requests, "cpu_us": task_ms * 1000 / requests}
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
