#!/usr/bin/env python3
"""Measures how the service's two backends scale over cores, beside nginx and the floors; run through
bench/cores.sh.

    cores.py GREETER WITHOUT_IO_URING RING_FLOOR EPOLL_FLOOR

For N cores (1, 2, 4 and 8, as many as leave 4 cores to the load), each server runs on the first N
cores it may run on and wrk on the others, with one thread per load core (11 at most). With fewer than
8 cores the scaling cannot be measured: that is said, and what fits is, down to N = 1 with the load on
the cores left. The servers:
  - "ring" and "twin": the service under `taskset` on the N cores, one loop per core, its twin through
    WITHOUT_IO_URING (tests/without_io_uring, which refuses io_uring);
  - "nginx": N workers, worker i bound to core i, with bench/compare.py's configuration otherwise;
  - "ring floor" and "epoll floor": N copies of bench/floor.cpp (-r, as compare.py runs it) or of
    bench/epoll_floor.cpp, copy i pinned to core i, sharing the port with SO_REUSEPORT (-p).
AGAINST=<greeter> adds another build of the service, on both backends ("ring-before",
"twin-before"), measured in the same rounds. SERVERS=ring,twin,nginx,floor keeps only those servers
("ring" and "twin" take their "-before" too); ONLY=text keeps the loads whose names contain the text
(or one of a|b).

A round runs every load at every N on every server in turn, DURATION seconds each (default 5), the
server that goes first rotating from round to round; REPEAT rounds (default 2), medians reported.
Under the new-connection load, each thread's CPU of the ring and the twin is read from
/proc/PID/task/*/stat before and after, as its share of one core, at each N above 1. Prints one
Markdown table per load, rows the servers, columns the requests per second at each N, the ratio of
the largest N to N = 1 and, for the service, its ratio to nginx at the largest N; a figure is marked
with * where wrk's cores were 90% busy or more, the load being then perhaps what set it. OUT=file
also writes the report there.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (bench/compare.py: nginx's configuration, wrk's report, the files limit)

GREETER, WITHOUT_IO_URING, RING_FLOOR, EPOLL_FLOOR = sys.argv[1:5]
DURATION = int(os.environ.get("DURATION", "5"))
REPEAT = int(os.environ.get("REPEAT", "2"))
ONLY = os.environ.get("ONLY", "")
AGAINST = os.environ.get("AGAINST", "")
SERVERS = os.environ.get("SERVERS", "ring,twin,nginx,floor").split(",")
OUT = os.environ.get("OUT", "")
TICK = os.sysconf("SC_CLK_TCK")
CPUS = sorted(os.sched_getaffinity(0))
LOAD_CORES = 4  # the fewest cores the load may have
MAX_THREADS = 11  # wrk's threads at most, one per load core
SATURATED = 0.9  # wrk's cores this busy: the figure may be the load's ceiling (marked *)

LOADS = [
    ("keep-alive -c400", 400, []),
    ("pipelined x16 -c400", 400, ["-s", os.path.join(compare.HERE, "pipeline.lua")]),
    ("new connection per request -c200", 200, ["-H", "Connection: close"]),
]
LOADS = [load for load in LOADS if any(part in load[0] for part in ONLY.split("|"))]
NEW_CONNECTIONS = "new connection per request -c200"


def cores(ids):
    return ",".join(str(c) for c in ids)


def listeners():
    """The listening sockets on port 8080 in this network namespace."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in open(table).readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            count += local.endswith(":1F90") and state == "0A"
    return count


class Server:
    """One server on the first n cores: one process, or one per core for the floors."""

    def __init__(self, name, n):
        self.name, self.procs = name, []
        self.tmp = tempfile.mkdtemp()
        on = cores(CPUS[:n])
        if name.endswith("floor"):
            floor = [RING_FLOOR] + compare.FLOOR_SHORTCUTS if name == "ring floor" else [EPOLL_FLOOR]
            for i in range(n):
                self.start(["taskset", "-c", str(CPUS[i])] + floor + ["-p"])
                self.wait(lambda: listeners() == i + 1)
            return
        env = None
        if name == "nginx":
            # Several workers need the master process; each is bound to one of the n cores.
            masks = " ".join("1" + "0" * c for c in CPUS[:n])
            conf = compare.NGINX_CONF.replace("master_process off;\nworker_processes 1;",
                                              f"worker_processes {n};\nworker_cpu_affinity {masks};")
            assert "worker_cpu_affinity" in conf
            path = os.path.join(self.tmp, "nginx.conf")
            with open(path, "w") as f:
                f.write(conf.format(dir=self.tmp))
            cmd = ["nginx", "-c", path, "-p", self.tmp]
        else:
            cmd = [AGAINST if name.endswith("-before") else GREETER]
            if name.startswith("twin"):
                # The wrapper execs the service: the process it starts is the service itself.
                cmd = [WITHOUT_IO_URING] + cmd
                env = dict(os.environ, IO_URING="refused")
        self.start(["taskset", "-c", on] + cmd, env)
        self.wait(self.answers)
        if name == "nginx":
            # Every worker's listener is open in the master already; the workers take a moment more.
            self.wait(lambda: len(self.children()) == n)

    def start(self, cmd, env=None):
        self.procs.append(subprocess.Popen(cmd, env=env, preexec_fn=compare.raise_files_limit))

    def wait(self, ready):
        for _ in range(500):
            if ready():
                return
            time.sleep(0.01)
        self.stop()
        raise RuntimeError(self.name + " did not start")

    @staticmethod
    def answers():
        try:
            socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
            return True
        except OSError:
            return False

    def children(self):
        pid = self.procs[0].pid
        try:
            return [int(p) for p in open(f"/proc/{pid}/task/{pid}/children").read().split()]
        except OSError:
            return []

    def thread_ticks(self):
        """Each thread's user and system time in clock ticks, by thread id."""
        pid, ticks = self.procs[0].pid, {}
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                fields = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
            except OSError:
                continue  # a thread that ended
            ticks[int(tid)] = int(fields[11]) + int(fields[12])
        return ticks

    def stop(self):
        if self.name == "nginx":
            # nginx's master stops its workers on SIGTERM; any left behind are killed by their ids.
            workers = self.children()
            self.procs[0].terminate()
            try:
                self.procs[0].wait(5)
            except subprocess.TimeoutExpired:
                pass
            for pid in workers:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for p in self.procs:
            p.kill()
            p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def wrk(n, connections, extra):
    """wrk on the cores after the first n, one thread per core; compare.parse_wrk's figures."""
    load = CPUS[n:]
    threads = min(len(load), MAX_THREADS)
    cmd = ["taskset", "-c", cores(load), "wrk", f"-t{threads}", f"-c{connections}", f"-d{DURATION}s",
           "--latency"] + extra + ["http://127.0.0.1:8080/world"]
    out = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=compare.raise_files_limit).stdout
    return compare.parse_wrk(out)


def busy_ticks(cpus):
    """The clock ticks the given cores spent busy and in all, from /proc/stat (idle and iowait not busy)."""
    busy = total = 0
    for line in open("/proc/stat"):
        name, *ticks = line.split()
        if name[3:].isdigit() and int(name[3:]) in cpus:
            ticks = [int(t) for t in ticks]
            busy, total = busy + sum(ticks) - ticks[3] - ticks[4], total + sum(ticks)
    return busy, total


def run(server, n, connections, extra, threads_cpu):
    """Requests per second, errors and how busy wrk's cores were; with threads_cpu, each thread's share
    of a core too."""
    before, start = server.thread_ticks() if threads_cpu else {}, time.monotonic()
    load_before = busy_ticks(CPUS[n:])
    _, rps, _, _, errors = wrk(n, connections, extra)
    load_after = busy_ticks(CPUS[n:])
    r = {"rps": rps, "errors": errors,
         "load_busy": round((load_after[0] - load_before[0]) / max(1, load_after[1] - load_before[1]), 3)}
    if threads_cpu:
        wall, after = time.monotonic() - start, server.thread_ticks()
        r["threads"] = [(after[t] - before.get(t, 0)) / TICK / wall for t in sorted(after)]
    return r


def main():
    if len(CPUS) < 2:
        sys.exit("cores.py: one core: the server and the load need one each at least")
    # Down to N = 1 with the load on what is left, where not even that leaves the load its cores.
    ns = [n for n in (1, 2, 4, 8) if n + LOAD_CORES <= len(CPUS)] or [1]
    notes = []
    if 4 not in ns:
        notes.append(f"Only {len(CPUS)} cores: the scaling figures cannot be measured here (N cores for the "
                     f"server and {LOAD_CORES} for the load); measured at N = {', '.join(map(str, ns))}.")
        print(notes[-1], file=sys.stderr)
    before = ["-before"] if AGAINST else []
    groups = {"ring": ["ring" + b for b in [""] + before], "twin": ["twin" + b for b in [""] + before],
              "nginx": ["nginx"], "floor": ["ring floor", "epoll floor"]}
    servers = [s for g in groups if g in SERVERS for s in groups[g]]
    service = [s for s in servers if s in groups["ring"] + groups["twin"]]
    results = {}
    for rep in range(REPEAT):
        order = servers[rep % len(servers):] + servers[:rep % len(servers)]
        for load, connections, extra in LOADS:
            for n in ns:
                for name in order:
                    # Every run starts without the TIME_WAIT sockets that the run before it left.
                    subprocess.run(["ss", "-K", "-t", "state", "time-wait"], stdout=subprocess.DEVNULL,
                                   check=True)
                    threads_cpu = load == NEW_CONNECTIONS and name in service and n > 1
                    s = Server(name, n)
                    try:
                        r = run(s, n, connections, extra, threads_cpu)
                    finally:
                        s.stop()
                    results.setdefault((load, name, n), []).append(r)
                    print(f"round {rep + 1}: {load}, {name}, N={n}: {r}", file=sys.stderr, flush=True)
                    time.sleep(0.5)

    def rps(load, name, n):
        return statistics.median(r["rps"] for r in results[(load, name, n)])

    def mark(load, name, n):
        return " *" if any(r["load_busy"] >= SATURATED for r in results[(load, name, n)]) else ""

    top = ns[-1]
    lines = [f"{DURATION} s per run, {REPEAT} rounds, medians; the server on cores 0..N-1, wrk on the rest "
             f"({len(CPUS)} cores), one wrk thread per load core ({MAX_THREADS} at most)."] + notes
    for load, _, _ in LOADS:
        head = " | ".join(f"N={n} req/s" for n in ns)
        lines += ["", f"### {load}", "", f"| server | {head} | N={top} / N=1 | / nginx at N={top} |",
                  "|---|" + "---|" * (len(ns) + 2)]
        for name in servers:
            row = [rps(load, name, n) for n in ns]
            vs_nginx = "-"
            if name in service and "nginx" in servers:
                vs_nginx = f"{row[-1] / rps(load, 'nginx', top):.2f}"
            cells = " | ".join(f"{v:,.0f}{mark(load, name, n)}" for v, n in zip(row, ns))
            lines.append(f"| {name} | {cells} | {row[-1] / row[0]:.2f} | {vs_nginx} |")
        if load == NEW_CONNECTIONS and len(ns) > 1 and service:
            lines.append("")
            for name in service:
                for n in ns[1:]:
                    for r in results[(load, name, n)]:  # one line per round
                        shares = r["threads"]
                        spread = max(shares) / statistics.mean(shares) if any(shares) else float("nan")
                        lines.append(f"- {name}, N={n}: loops' CPU: " + " ".join(f"{v:.0%}" for v in shares) +
                                     f", max/mean {spread:.2f}")
    errors = [f"{load}, {name}, N={n}: {r['errors']}" for (load, name, n), rs in results.items() for r in rs
              if r["errors"]]
    lines += ["", f"\\* wrk's cores were {SATURATED:.0%} busy or more: the load may have set the figure, "
              "not the server.", "", "errors: " + ("; ".join(errors) if errors else "none")]
    report = "\n".join(lines) + "\n"
    print(report, end="")
    if OUT:
        with open(OUT, "w") as f:
            f.write(report)


if __name__ == "__main__":
    main()
