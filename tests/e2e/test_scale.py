#!/usr/bin/env python3
"""Scale-out on one machine: three replicas of the real binary behind HAProxy.

Run as root, in the machine's own network namespace, with the path of the built binary as the only
argument. Layout, every namespace made here with `ip netns add` and named after this process:

    <tag>-lb    HAProxy on 127.0.0.1:80, round-robin with health checks; this script's client
      v0 10.231.0.1 ── eth0 10.231.0.2  <tag>-r0   replica, port 8080
      v1 10.231.1.1 ── eth0 10.231.1.2  <tag>-r1   replica, port 8080
      v2 10.231.2.1 ── eth0 10.231.2.2  <tag>-r2   replica, port 8080

The namespaces have no route anywhere else, so no packet leaves them. HAProxy names the server that
answered in an X-Server header. Two scenarios, each on namespaces of its own:

  kill      after half the requests one replica is killed; once HAProxy reports it down, every
            request must still be answered, by the other two.
  rolling   a rolling restart under steady load, over keep-alive and new connections: each replica
            in turn is drained at HAProxy through its runtime API, taken out (maint), stopped with
            SIGTERM, started again and put back (ready). Every request must get its greeting.
"""
import ctypes
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BINARY = os.path.abspath(sys.argv[1])
PREFIX = "greeter-scale-"
TAG = f"{PREFIX}{os.getpid()}"
LB = f"{TAG}-lb"
REPLICAS = [f"{TAG}-r{i}" for i in range(3)]
SERVERS = [f"r{i}" for i in range(3)]
TOTAL = 3000
VICTIM = 1  # the replica killed half-way
SCENARIO_TIME = 45  # each scenario, set-up and clean-up included; ctest allows 120 s for both
DEADLINE = time.monotonic() + SCENARIO_TIME

HAPROXY_CFG = """\
global
    maxconn 256
    stats socket {socket} mode 600 level admin

defaults
    mode http
    timeout connect 200ms
    timeout client 10s
    timeout server 5s
    # A request that cannot reach its server is tried again on another one: no client sees the
    # failure of a replica that is down but not yet marked so.
    retries 3
    option redispatch 1

frontend greeter
    bind 127.0.0.1:80
    default_backend replicas

backend replicas
    balance roundrobin
    option httpchk GET /
    http-check expect status 200
    http-response set-header X-Server %s
{servers}
"""

libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def enter_netns(path):
    """Moves this (single-threaded) process into the network namespace at `path`."""
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {path}")
    finally:
        os.close(fd)


def ip(*args):
    subprocess.run(["ip", *args], check=True, timeout=10)


def sweep_stale_namespaces():
    """Deletes namespaces left by an earlier run of this test that was killed outright."""
    for name in os.listdir("/run/netns") if os.path.isdir("/run/netns") else []:
        m = re.fullmatch(re.escape(PREFIX) + r"(\d+)-(lb|r\d)", name)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            subprocess.run(["ip", "netns", "del", name], timeout=10)


def wait_for_port(host, port, proc, what):
    while time.monotonic() < DEADLINE:
        if proc.poll() is not None:
            raise AssertionError(f"{what} exited with status {proc.returncode}")
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise AssertionError(f"{what} did not start listening on {host}:{port}")


class Client:
    """One keep-alive connection to HAProxy, reopened after a failure."""

    def __init__(self):
        self.conn = None

    def get(self, n):
        """Sends request n; returns the name of the server that answered it, or raises."""
        path, name = f"/request%20{n}", f"request {n}"
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=5)
        try:
            self.conn.request("GET", path)
            r = self.conn.getresponse()
            body = r.read()
        except (OSError, http.client.HTTPException) as e:
            self.close()
            raise AssertionError(f"GET {path}: {e!r}")
        want = f"Hi there, I love {name}!".encode()
        if r.status != 200 or body != want:
            self.close()
            raise AssertionError(f"GET {path}: {r.status} {body[:200]!r}, want 200 {want!r}")
        server = r.getheader("X-Server")
        if server not in SERVERS:
            raise AssertionError(f"GET {path}: X-Server {server!r}")
        return server

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def haproxy_reported_down(log_path, server):
    with open(log_path, errors="replace") as f:
        return f"Server replicas/{server} is DOWN" in f.read()


def start(tmp, procs):
    """Makes the layout and starts the replicas and HAProxy; returns them, the log and the socket of
    HAProxy's runtime API. This process ends up in the balancer's namespace."""
    # Each replica in a namespace of its own, joined to the balancer's namespace by a veth pair.
    for i, ns in enumerate(REPLICAS):
        ip("-n", ns, "link", "set", "lo", "up")
        ip("-n", LB, "link", "add", f"v{i}", "type", "veth", "peer", "name", "eth0", "netns", ns)
        ip("-n", LB, "addr", "add", f"10.231.{i}.1/24", "dev", f"v{i}")
        ip("-n", LB, "link", "set", f"v{i}", "up")
        ip("-n", ns, "addr", "add", f"10.231.{i}.2/24", "dev", "eth0")
        ip("-n", ns, "link", "set", "eth0", "up")
    ip("-n", LB, "link", "set", "lo", "up")

    # `ip netns exec` replaces itself with the command, so each PID is the replica's own.
    replicas = [start_replica(tmp, procs, i) for i in range(3)]

    haproxy = shutil.which("haproxy", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if not haproxy:
        raise AssertionError("haproxy is missing: scripts/deps.sh installs it")
    cfg = os.path.join(tmp, "haproxy.cfg")
    sock = os.path.join(tmp, "haproxy.sock")
    with open(cfg, "w") as f:
        f.write(HAPROXY_CFG.format(socket=sock, servers="\n".join(
            f"    server r{i} 10.231.{i}.2:8080 check inter 200ms fall 2 rise 1" for i in range(3))))
    subprocess.run([haproxy, "-c", "-q", "-f", cfg], check=True, timeout=10)
    log = os.path.join(tmp, "haproxy.log")
    with open(log, "wb") as out:
        procs.append(subprocess.Popen(["ip", "netns", "exec", LB, haproxy, "-f", cfg, "-db"],
                                      stdout=out, stderr=subprocess.STDOUT))
    lb = procs[-1]

    # From here on this process is the client, inside the balancer's namespace.
    enter_netns(f"/run/netns/{LB}")
    for i, proc in enumerate(replicas):
        wait_for_port(f"10.231.{i}.2", 8080, proc, f"replica r{i}")
    wait_for_port("127.0.0.1", 80, lb, "haproxy")
    return replicas, lb, log, sock


def start_replica(tmp, procs, i):
    err = open(os.path.join(tmp, f"r{i}.err"), "ab")
    procs.append(subprocess.Popen(["ip", "netns", "exec", REPLICAS[i], BINARY], stderr=err))
    return procs[-1]


def warm_up(client):
    """Until HAProxy's first checks have passed and every replica has answered once."""
    seen, n = set(), 0
    while seen != set(SERVERS):
        if time.monotonic() > DEADLINE:
            raise AssertionError(f"only {sorted(seen)} answered during warm-up")
        try:
            seen.add(client.get(f"w{n}"))
        except AssertionError:
            time.sleep(0.05)
        n += 1


def kill(tmp, procs):
    replicas, lb, log, _ = start(tmp, procs)
    client = Client()
    try:
        warm_up(client)

        # First half: every reply right, every replica serving about a third.
        served = dict.fromkeys(SERVERS, 0)
        for n in range(TOTAL // 2):
            served[client.get(n)] += 1
        print(f"before the kill: {served}")
        for server, count in served.items():
            if count < TOTAL // 2 // 6:
                raise AssertionError(f"round-robin: {server} served {count} of {TOTAL // 2}: {served}")

        # Second half: kill one replica, keep going until all requests are sent, HAProxy has
        # reported the replica down, and at least 100 requests have followed that.
        os.kill(replicas[VICTIM].pid, signal.SIGKILL)
        replicas[VICTIM].wait(timeout=10)
        failed, streak, down_at = [], 0, None
        served = dict.fromkeys(SERVERS, 0)
        n = TOTAL // 2
        while n < TOTAL or down_at is None or n - down_at < 100:
            if time.monotonic() > DEADLINE:
                raise AssertionError(f"HAProxy did not report r{VICTIM} down; log:\n" + open(log).read())
            if down_at is None and n % 20 == 0 and haproxy_reported_down(log, f"r{VICTIM}"):
                down_at = n
            try:
                server = client.get(n)
                streak += 1
                if down_at is not None:
                    served[server] += 1
            except AssertionError as e:
                # Allowed only in the short window before the balancer has caught up.
                if down_at is not None and streak >= 2:
                    raise AssertionError(f"request {n} failed after HAProxy reported r{VICTIM} down: {e}")
                failed.append(n)
                streak = 0
            n += 1
        print(f"after the kill: {len(failed)} failed in the grace window; "
              f"down at request {down_at}; afterwards served {served}")
        if len(failed) > 50:
            raise AssertionError(f"{len(failed)} requests failed after the kill: {failed[:20]}...")
        if served[f"r{VICTIM}"] or not all(served[s] for s in SERVERS if s != f"r{VICTIM}"):
            raise AssertionError(f"after the kill, the two survivors should share the load: {served}")
        for i, proc in enumerate(replicas + [lb]):
            if i != VICTIM and proc.poll() is not None:
                raise AssertionError(f"process {proc.args} exited with status {proc.returncode}")
    finally:
        client.close()


def api(sock, command):
    """Sends one command to HAProxy's runtime API; returns its answer."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(5)
        s.connect(sock)
        s.sendall(command.encode() + b"\n")
        out = b""
        while d := s.recv(65536):
            out += d
    return out.decode()


def server_stat(sock, server):
    """The state HAProxy gives a server (UP, DRAIN, MAINT, DOWN...) and its streams in progress."""
    lines = api(sock, "show stat").splitlines()
    head = lines[0].lstrip("# ").split(",")
    for line in lines[1:]:
        row = dict(zip(head, line.split(",")))
        if row.get("pxname") == "replicas" and row.get("svname") == server:
            return row["status"], int(row["scur"] or 0)
    raise AssertionError(f"no server {server} in HAProxy's statistics")


def wait_until(what, condition):
    while not condition():
        if time.monotonic() > DEADLINE:
            raise AssertionError(f"timed out waiting until {what}")
        time.sleep(0.02)


class Load:
    """Steady load through HAProxy: threads that keep one connection open for all their requests,
    and threads that open a new connection for each. Every greeting is checked; all are counted."""

    def __init__(self, keep_alive=2, new=2):
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.sent = {"keep-alive": 0, "new connection": 0}
        self.served = dict.fromkeys(SERVERS, 0)
        self.failures = []
        self.threads = [threading.Thread(target=self.client, args=(kind, k))
                        for kind, count in (("keep-alive", keep_alive), ("new connection", new))
                        for k in range(count)]
        for t in self.threads:
            t.start()

    def client(self, kind, k):
        client, n = Client(), 0
        while not self.done.is_set():
            try:
                server, failure = client.get(f"{kind[0]}{k}-{n}"), None
            except AssertionError as e:
                server, failure = None, str(e)
            if kind != "keep-alive":
                client.close()
            with self.lock:
                self.sent[kind] += 1
                if failure:
                    self.failures.append(failure)
                else:
                    self.served[server] += 1
            n += 1
        client.close()

    def count(self, server):
        with self.lock:
            return self.served[server]

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join(timeout=10)


def rolling(tmp, procs):
    replicas, lb, _, sock = start(tmp, procs)
    client = Client()
    try:
        warm_up(client)
    finally:
        client.close()
    load = Load()
    try:
        for i in range(3):
            server = f"r{i}"
            # Drained: no new requests, those in progress finish. Then out of the balancer altogether.
            api(sock, f"set server replicas/{server} state drain")
            wait_until(f"{server} is drained", lambda: server_stat(sock, server) == ("DRAIN", 0))
            api(sock, f"set server replicas/{server} state maint")
            wait_until(f"{server} is out", lambda: server_stat(sock, server)[0] == "MAINT")
            before = load.count(server)
            replicas[i].send_signal(signal.SIGTERM)
            check_status(replicas[i].wait(timeout=10), -signal.SIGTERM, f"{server} after SIGTERM")
            time.sleep(0.3)  # the load goes on with the replica gone
            replicas[i] = start_replica(tmp, procs, i)
            wait_for_port(f"10.231.{i}.2", 8080, replicas[i], f"replica {server} restarted")
            if load.count(server) != before:
                raise AssertionError(f"{server} served {load.count(server) - before} requests while out")
            api(sock, f"set server replicas/{server} state ready")
            wait_until(f"{server} serves again",
                       lambda: server_stat(sock, server)[0] == "UP" and load.count(server) > before + 20)
        # A while longer with all three back.
        after = dict(load.served)
        time.sleep(0.5)
        for server in SERVERS:
            if load.count(server) == after[server]:
                raise AssertionError(f"{server} served nothing after the restart")
    finally:
        load.stop()
    total = sum(load.sent.values())
    print(f"rolling restart: {total} requests ({load.sent['keep-alive']} keep-alive, "
          f"{load.sent['new connection']} on new connections), {len(load.failures)} failed; "
          f"served {load.served}")
    if load.failures:
        raise AssertionError(f"{len(load.failures)} requests failed: {load.failures[:5]}")
    if total < 1000:
        raise AssertionError(f"only {total} requests: too little load to show anything")
    if lb.poll() is not None:
        raise AssertionError(f"HAProxy exited with status {lb.returncode}")


def check_status(got, want, what):
    if got != want:
        raise AssertionError(f"{what}: status {got}, want {want}")


def main():
    if os.geteuid() != 0:
        sys.exit("needs root: it makes network namespaces")
    sweep_stale_namespaces()
    # ctest ends a test that overruns with SIGTERM first: turn that into an exception so that the
    # clean-up below still runs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    failures = 0
    for scenario, what in ((kill, "a replica killed"), (rolling, "a rolling restart")):
        failures += not run_scenario(scenario, what)
    sys.exit(1 if failures else 0)


def run_scenario(scenario, what):
    """Runs one scenario on namespaces of its own, made here and deleted after; True if it passed."""
    global DEADLINE
    DEADLINE = time.monotonic() + SCENARIO_TIME
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    made, procs = [], []
    passed = False
    try:
        with tempfile.TemporaryDirectory() as tmp:
            try:
                for ns in [LB] + REPLICAS:
                    ip("netns", "add", ns)
                    made.append(ns)
                scenario(tmp, procs)
                passed = True
                print(f"ok   scale-out behind HAProxy: {what}")
            except (AssertionError, OSError, subprocess.SubprocessError) as e:
                print(f"FAIL scale-out behind HAProxy: {what}: {e}")
                for name in sorted(os.listdir(tmp)):
                    if name.endswith((".log", ".err")):
                        with open(os.path.join(tmp, name), errors="replace") as f:
                            print(f"--- {name}\n{f.read()[-3000:]}")
            finally:
                for proc in procs:
                    if proc.poll() is None:
                        proc.kill()
                    proc.wait(timeout=10)
    finally:
        if libc.setns(home, CLONE_NEWNET) != 0:
            print("could not return to the original network namespace")
        os.close(home)
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], timeout=10)
    return passed


if __name__ == "__main__":
    main()
