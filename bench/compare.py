#!/usr/bin/env python3
"""Measures the service's two backends side by side with their floors and nginx on this machine; run
through bench/run.sh.

    compare.py GREETER LOADGEN [RING_FLOOR EPOLL_FLOOR [WITHOUT_IO_URING]]

The servers: "ring", the service on its io_uring backend; "twin", the service on its epoll twin, run
through WITHOUT_IO_URING (tests/without_io_uring, which refuses io_uring as a container's seccomp
profile does), when given; "ring floor" (bench/floor.cpp with the kernel's shortcut the service takes,
FLOOR_SHORTCUTS) and "epoll floor" (bench/epoll_floor.cpp), bare loops answering one fixed reply,
when given; and nginx. AGAINST=<greeter> adds another build of the service, on both backends
("against ring", "against twin"), to compare two builds in the same alternating rounds.

Each server is pinned to core 0 and the load generator to core 1. Every load runs for DURATION
seconds, REPEAT times, rotating which server goes first; the medians are reported, with each
backend's ratio to its own floor, to nginx and to the other build on the same backend. Beside CPU
per request: page faults and brk calls per 1,000 requests and system calls per request, counted by
perf from the second second of each load on (the connections' start-up left out), for the
requests wrk made meanwhile (its rate taken as steady); COUNT=0 leaves the counting out. Prints a
Markdown table.
"""
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# Imported (bench/cores.py takes its nginx configuration and its reading of wrk's report), it takes
# no arguments and runs nothing.
ARGS = sys.argv[1:] if __name__ == "__main__" else ["", ""]
GREETER, LOADGEN = ARGS[0], ARGS[1]
RING_FLOOR = ARGS[2] if len(ARGS) > 2 else ""
EPOLL_FLOOR = ARGS[3] if len(ARGS) > 3 else ""
WITHOUT_IO_URING = ARGS[4] if len(ARGS) > 4 else ""
HERE = os.path.dirname(os.path.abspath(__file__))
DURATION = int(os.environ.get("DURATION", "10"))
REPEAT = int(os.environ.get("REPEAT", "3"))
ONLY = os.environ.get("ONLY", "")  # run only the loads whose names contain this text (or one of a|b)
AGAINST = os.environ.get("AGAINST", "")  # another build of the service, beside the rest
COUNT = os.environ.get("COUNT", "1") != "0"  # page faults, brk and system calls counted by perf
TICK = os.sysconf("SC_CLK_TCK")
# The floor's options for the kernel's shortcuts the service takes too: the ring's descriptor registered.
FLOOR_SHORTCUTS = ["-r"]

# nginx listens as the service does, on one IPv6 socket that takes IPv4 connections too, so that both
# hold the same kind of socket per connection.
NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 20000;
error_log /dev/null crit;
pid {dir}/nginx.pid;
events {{ worker_connections 20000; multi_accept on; }}
http {{
    access_log off;
    keepalive_requests 100000000;
    keepalive_timeout 3600s;
    client_body_temp_path {dir};
    proxy_temp_path {dir};
    fastcgi_temp_path {dir};
    uwsgi_temp_path {dir};
    scgi_temp_path {dir};
    server {{
        listen [::]:8080 ipv6only=off reuseport backlog=4096;
        location / {{
            default_type "text/plain; charset=utf-8";
            return 200 "Hi there, I love world!";
        }}
        location ~ ^/c(\\d+)$ {{
            default_type "text/plain; charset=utf-8";
            return 200 "Hi there, I love c$1!";
        }}
    }}
}}
"""


class Server:
    def __init__(self, name):
        self.name = name
        self.tmp = tempfile.mkdtemp()
        env = None
        if name == "nginx":
            conf = os.path.join(self.tmp, "nginx.conf")
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(dir=self.tmp))
            cmd = ["nginx", "-c", conf, "-p", self.tmp]
        elif name == "ring floor":
            cmd = [RING_FLOOR] + FLOOR_SHORTCUTS
        elif name == "epoll floor":
            cmd = [EPOLL_FLOOR]
        else:
            cmd = [AGAINST if name.startswith("against") else GREETER]
        if name.endswith("twin"):
            # The wrapper execs the service: the process it starts is the service itself.
            cmd = [WITHOUT_IO_URING] + cmd
            env = dict(os.environ, IO_URING="refused")
        self.proc = subprocess.Popen(["taskset", "-c", "0"] + cmd, preexec_fn=raise_files_limit, env=env)
        if not wait_serving():
            raise RuntimeError(name + " did not start")

    def cpu_seconds(self):
        return process_ticks(self.proc.pid) / TICK

    def rss_kib(self):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def wait_serving():
    """Whether a server takes connections on port 8080 within about five seconds."""
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.01)
    return False


def process_ticks(pid):
    """The whole process's CPU time in clock ticks: every thread's, those the kernel starts for it (the
    ring's worker) and those gone included."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def raise_files_limit():
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def wrk(connections, extra=(), script=None):
    cmd = ["taskset", "-c", "1", "wrk", "-t1", f"-c{connections}", f"-d{DURATION}s", "--latency"]
    cmd += list(extra)
    if script:
        cmd += ["-s", os.path.join(HERE, script)]
    out = subprocess.run(cmd + ["http://127.0.0.1:8080/world"], capture_output=True, text=True).stdout
    return parse_wrk(out)


def parse_wrk(out):
    """Requests, requests per second, p50 and p99 in ms, and the errors, from wrk's report with --latency."""
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50, p99 = (re.search(rf"{q}%\s+([\d.]+)(us|ms|s)", out) for q in (50, 99))
    ms = {"us": 0.001, "ms": 1, "s": 1000}
    p50_ms, p99_ms = (float(p.group(1)) * ms[p.group(2)] for p in (p50, p99))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return requests, rps, p50_ms, p99_ms, (errors.group(0) if errors else "")


COUNTED = {"page-faults": "faults_per_1k", "syscalls:sys_enter_brk": "brk_per_1k",
           "raw_syscalls:sys_enter": "syscalls"}


def count_events(pid, seconds):
    """perf's counts of the server's page faults, brk calls and system calls for `seconds`, started
    at once; read with .result() once the load has ended."""
    out = tempfile.NamedTemporaryFile(suffix=".perf")
    proc = subprocess.Popen(["perf", "stat", "-x,", "-o", out.name, "-e", ",".join(COUNTED), "-p", str(pid),
                             "--", "sleep", str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    class Counting:
        def result(self):
            proc.wait()
            counts = {}
            for line in open(out.name):
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[2] in COUNTED and fields[0].replace(".", "").isdigit():
                    counts[fields[2]] = float(fields[0])
            return counts
    return Counting()


def throughput(server, connections, extra=(), script=None):
    before = server.cpu_seconds()
    load = threading.Thread(target=lambda: results.append(wrk(connections, extra, script)))
    results = []
    load.start()
    counting = None
    if COUNT:
        # Counted from the second second on, and for a little less than the rest, so that what is
        # counted is all load.
        time.sleep(1)
        counting = count_events(server.proc.pid, DURATION - 1.2)
    load.join()
    cpu = server.cpu_seconds() - before
    requests, rps, p50, p99, errors = results[0]
    r = {"rps": rps, "p50_ms": p50, "p99_ms": p99, "cpu_us": cpu / requests * 1e6, "errors": errors}
    if counting:
        counts = counting.result()
        counted_requests = rps * (DURATION - 1.2)
        for event, key in COUNTED.items():
            per_request = counts.get(event, float("nan")) / counted_requests
            r[key] = per_request if key == "syscalls" else per_request * 1000
    return r


def slab_kib():
    """The kernel's slab memory, machine-wide: both ends' sockets of a connection on loopback."""
    for line in open("/proc/meminfo"):
        if line.startswith("Slab:"):
            return int(line.split()[1])


def idle_memory(server, connections=10000):
    base, slab_base = server.rss_kib(), slab_kib()
    # The floor greets every request alike.
    greets = ["-g", "world"] if "floor" in server.name else []
    hold = subprocess.Popen(["taskset", "-c", "1", LOADGEN, "-c", str(connections), "-n", "1", "-r", "500",
                             "-H", "6"] + greets, stdout=subprocess.PIPE, text=True, preexec_fn=raise_files_limit)
    line = hold.stdout.readline()
    time.sleep(2)
    held, slab_held = server.rss_kib(), slab_kib()
    hold.wait()
    # The service gives a crowd's memory back after a second with nothing to do.
    time.sleep(2)
    after = server.rss_kib()
    ok = f"replies {connections} errors 0" in line
    user = (held - base) * 1024 / connections
    kernel = (slab_held - slab_base) * 1024 / connections
    return {"bytes_per_conn": user, "kernel_bytes_per_conn": kernel, "total_bytes_per_conn": user + kernel,
            "rss_start_kib": base, "rss_held_kib": held, "rss_after_kib": after, "errors": "" if ok else line.strip()}


def many_connections(server, total=19500, clients=3):
    base = server.rss_kib()
    each = total // clients
    procs = [subprocess.Popen(["taskset", "-c", "1", LOADGEN, "-c", str(each), "-n", "1", "-r", "500", "-H", "8"],
                              stdout=subprocess.PIPE, text=True, preexec_fn=raise_files_limit)
             for _ in range(clients)]
    lines = [p.stdout.readline() for p in procs]
    held = server.rss_kib()
    for p in procs:
        p.wait()
    time.sleep(2)
    answered = sum(int(re.search(r"replies (\d+)", l).group(1)) for l in lines)
    errors = sum(int(re.search(r"errors (\d+)", l).group(1)) for l in lines)
    return {"answered": answered, "errors": errors, "rss_start_kib": base, "rss_held_kib": held,
            "rss_after_kib": server.rss_kib()}


LOADS = [
    ("one connection, sequential", lambda s: throughput(s, 1)),
    ("keep-alive -c50", lambda s: throughput(s, 50)),
    ("keep-alive -c400", lambda s: throughput(s, 400)),
    ("pipelined x16 -c50", lambda s: throughput(s, 50, script="pipeline.lua")),
    ("new connection per request -c50", lambda s: throughput(s, 50, extra=["-H", "Connection: close"])),
    ("idle connections (10,000)", idle_memory),
]
LOADS = [(name, fn) for name, fn in LOADS if any(part in name for part in ONLY.split("|"))]


def main():
    results = {}
    backends = ["ring", "twin"] if WITHOUT_IO_URING else ["ring"]
    floors = {"ring": "ring floor", "twin": "epoll floor"} if RING_FLOOR and EPOLL_FLOOR else {}
    against = {b: "against " + b for b in backends} if AGAINST else {}
    servers = backends + list(floors.values()) + ["nginx"] + list(against.values())
    for rep in range(REPEAT):
        # Each server in turn goes first; with two, the order alternates.
        order = servers[rep % len(servers):] + servers[:rep % len(servers)]
        for load, fn in LOADS:
            for name in order:
                # Every run starts without the TIME_WAIT sockets that the run before it left.
                subprocess.run(["ss", "-K", "state", "time-wait"], stdout=subprocess.DEVNULL, check=True)
                s = Server(name)
                try:
                    r = fn(s)
                    results.setdefault((load, name), []).append(r)
                    print(f"round {rep + 1}: {load}, {name}: {r}", file=sys.stderr, flush=True)
                finally:
                    s.stop()
                time.sleep(0.5)
    many = "not run"
    if not ONLY:
        s = Server("ring")
        try:
            many = many_connections(s)
        finally:
            s.stop()

    def med(load, name, key):
        values = [r[key] for r in results[(load, name)] if key in r]
        return statistics.median(values) if values else float("nan")

    def ratio(a, b):
        return f"{a / b:.2f}" if b else "-"

    ratios = [(b, floors[b]) for b in backends if b in floors] + [(b, "nginx") for b in backends]
    ratios += [(b, against[b]) for b in backends if b in against]
    print("| load | figure | " + " | ".join(servers) + " | " + " | ".join(f"{a} / {b}" for a, b in ratios) + " |")
    print("|---|---|" + "---|" * (len(servers) + len(ratios)))
    counted = ["faults_per_1k", "brk_per_1k", "syscalls"] if COUNT else []
    for load, _ in LOADS:
        if load.startswith("idle"):
            keys = ["bytes_per_conn", "kernel_bytes_per_conn", "total_bytes_per_conn", "rss_after_kib"]
        elif load.startswith("one connection"):
            keys = ["rps", "p50_ms", "p99_ms", "cpu_us"] + counted
        else:
            keys = ["rps", "p99_ms", "cpu_us"] + counted
        for key in keys:
            row = {name: med(load, name, key) for name in servers}
            digits = 3 if key == "syscalls" else 2
            print(f"| {load} | {key} | " + " | ".join(f"{row[n]:.{digits}f}" for n in servers) + " | " +
                  " | ".join(ratio(row[a], row[b]) for a, b in ratios) + " |")
    errs = {k: [r["errors"] for r in v if r["errors"]] for k, v in results.items()}
    print()
    print("errors:", {f"{k[0]} {k[1]}": v for k, v in errs.items() if v} or "none")
    print("19,500 connections on the ring:", many)


if __name__ == "__main__":
    main()
