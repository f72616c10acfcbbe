#!/usr/bin/env python3
"""The container image and the Kubernetes manifest, built and run for real with podman.

Run as root from the repository's build directory, with the repository root as the only argument
(with `--base` after it, it makes the base of step 1 alone and ends):

  1. The build stage's base, debian:12, is made here when podman does not hold it yet
     (`mmdebstrap --variant=minbase bookworm`, imported as docker.io/library/debian:12), and kept
     for later runs: nothing is pulled.
  2. `podman build -f packaging/Containerfile -t greeter .` from the repository root (host network,
     for the build stage's apt-get).
  3. The image is run in a network namespace made here (`ip netns add`; podman is started in it with
     nsenter, which leaves the mounts alone), published on port 8080 as the README says, read-only
     and without capabilities: the greeting, the user, the files the image holds, its size, the time
     zone of the log lines, and `podman stop` (status 143 at once).
  4. `podman kube play packaging/kubernetes.yaml` in that namespace: the pods that started are greeted
     through their own loopback and checked for the manifest's security context; `podman kube down`
     removes them.
  5. The image under a 128 MiB memory limit against crowds of hostile clients (tests/e2e/hostile.py):
     1,000 connections each sending 1,000,000 bytes of a head that never ends, then 1,000 that pipeline
     requests and never read a reply. The container must still run, with a new client greeted during
     each attack and after it, and the process's memory back near where it started within seconds
     of the crowd leaving.

podman runs with runc and with open-files and process limits this machine's hard limits allow, set in
a containers.conf of the test's own (CONTAINERS_CONF), since `kube play` takes no --ulimit.
"""
import calendar
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

ROOT = os.path.abspath(sys.argv[1])
BASE = "docker.io/library/debian:12"
IMAGE = "localhost/greeter:latest"  # what `-t greeter` names
MANIFEST = os.path.join(ROOT, "packaging", "kubernetes.yaml")
MIRROR = os.environ.get("DEBIAN_MIRROR", "http://deb.debian.org/debian")
PREFIX = "greeter-ctr-"
NETNS = f"{PREFIX}{os.getpid()}"
NAME = f"{NETNS}-run"
UID = 65532
MAX_IMAGE = 3_000_000
HOSTILE = os.path.join(ROOT, "tests", "e2e", "hostile.py")
CONF = """\
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=4096:4096"]

[engine]
runtime = "runc"
"""


def check(got, want, what):
    if got != want:
        raise AssertionError(f"{what}: got {got!r}, want {want!r}")


def run(*args, timeout=120, check=True, netns=True, **kw):
    """Runs a command, in the test's network namespace unless told otherwise."""
    cmd = (["nsenter", f"--net=/run/netns/{NETNS}"] if netns else []) + list(args)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(args)}: status {r.returncode}\n{r.stdout[-3000:]}{r.stderr[-3000:]}")
    return r


def podman(*args, **kw):
    return run("podman", *args, **kw)


def greet(target, pid=None):
    """GET /target through curl on the test namespace's loopback, or on the one of the process `pid`."""
    cmd = ["nsenter", "-t", str(pid), "-n"] if pid else ["nsenter", f"--net=/run/netns/{NETNS}"]
    deadline = time.monotonic() + 20
    while True:
        r = subprocess.run(cmd + ["curl", "-sS", "-m", "5", "-o", "-", "-w", "\n%{http_code}",
                                  f"http://127.0.0.1:8080/{target}"], capture_output=True, text=True, timeout=30)
        if r.returncode == 0 or time.monotonic() > deadline:
            break
        time.sleep(0.1)  # not listening yet
    name = target.split("?")[0]
    check((r.returncode, r.stdout), (0, f"Hi there, I love {name}!\n200"), f"GET /{target}")


def status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)


def rings(pid):
    """The io_uring rings the process holds: one per event loop, or none where they are refused."""
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:[io_uring]"
        except FileNotFoundError:
            pass
    return n


def root_read_only(pid):
    with open(f"/proc/{pid}/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == "/":
                return "ro" in fields[5].split(",")
    raise AssertionError("no root mount")


def confined(pid, what):
    """The process runs as the image's user, with no capability, under a seccomp filter."""
    s = status(pid)
    check(s["Uid"].split()[0], str(UID), f"{what}: user")
    check(s["CapEff"].strip() + s["CapBnd"].strip(), "0" * 32, f"{what}: capabilities")
    check(s["Seccomp"].strip(), "2", f"{what}: seccomp filter mode")
    check(s["NSpid"].split()[-1], "1", f"{what}: PID in its namespace")
    check(root_read_only(pid), True, f"{what}: read-only root")
    backend = "the ring (io_uring)" if rings(pid) else "the epoll twin"
    print(f"     {what}: user {UID}, no capabilities, seccomp, read-only root; I/O through {backend}")


def make_base():
    if run("podman", "image", "exists", BASE, check=False, netns=False).returncode == 0:
        print(f"     {BASE}: kept from an earlier run")
        return
    start = time.monotonic()
    # mmdebstrap writes the tree as a tar stream, which podman imports as it comes.
    strap = subprocess.Popen(["mmdebstrap", "--quiet", "--variant=minbase", "--mode=root", "bookworm", "-", MIRROR],
                             stdout=subprocess.PIPE)
    run("podman", "import", "-", BASE, stdin=strap.stdout, timeout=1800, netns=False)
    check(strap.wait(), 0, "mmdebstrap's status")
    print(f"     {BASE}: bootstrapped in {time.monotonic() - start:.0f} s")


def build():
    start = time.monotonic()
    old = run("podman", "image", "inspect", "-f", "{{.Id}}", IMAGE, check=False, netns=False).stdout.strip()
    # No layers kept: the build stage's image (the toolchain) goes once the build is done.
    run("podman", "build", "--layers=false", "--network", "host", "-f", "packaging/Containerfile",
        "-t", "greeter", ".", cwd=ROOT, timeout=3600, netns=False)
    new = podman("image", "inspect", "-f", "{{.Id}}", IMAGE).stdout.strip()
    if old and old != new:
        run("podman", "rmi", old, check=False, netns=False)  # the image this build replaced
    size = int(podman("image", "inspect", "-f", "{{.Size}}", IMAGE).stdout)
    print(f"     built in {time.monotonic() - start:.0f} s; image {size:,} bytes")
    if size >= MAX_IMAGE:
        raise AssertionError(f"the image is {size:,} bytes, over {MAX_IMAGE:,}")


def container_runs_confined_and_stops_at_once():
    podman("run", "-d", "--name", NAME, "--read-only", "--cap-drop=ALL", "-p", "8080:8080", "greeter")
    greet("container")
    pid = int(podman("inspect", "-f", "{{.State.Pid}}", NAME).stdout)
    confined(pid, "podman run")
    start = time.monotonic()
    podman("stop", NAME)  # podman's own grace period is 10 s
    took = time.monotonic() - start
    code = int(podman("inspect", "-f", "{{.State.ExitCode}}", NAME).stdout)
    print(f"     podman stop took {took:.2f} s, exit status {code}")
    check(code, 128 + signal.SIGTERM, "exit status after podman stop")
    if took >= 2:
        raise AssertionError(f"podman stop took {took:.1f} s: SIGTERM did not end the service")
    check(podman("logs", NAME).stderr, "", "log lines")


def image_holds_the_binary_and_its_user():
    check(podman("image", "inspect", "-f", "{{.Config.User}}", IMAGE).stdout.strip(), f"{UID}:{UID}", "USER")
    r = subprocess.run(["nsenter", f"--net=/run/netns/{NETNS}", "podman", "export", NAME],
                       capture_output=True, timeout=120, check=True)
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["tar", "-x", "-C", tmp], input=r.stdout, check=True, timeout=60)
        files = sorted(os.path.relpath(os.path.join(d, f), tmp)
                       for d, _, names in os.walk(tmp) for f in names)
        # Directories and files podman itself makes in every container (mount points, resolv.conf) are
        # empty; what the image brought is the binary and the user.
        brought = [f for f in files if os.path.getsize(os.path.join(tmp, f))]
        check(brought, ["etc/group", "etc/passwd", "usr/local/bin/greeter"], "the image's files")
        with open(os.path.join(tmp, "etc/passwd")) as f:
            if not re.search(rf"^\w+:x:{UID}:{UID}:", f.read(), re.M):
                raise AssertionError(f"no passwd entry for {UID}")
        out = subprocess.run(["file", "-b", os.path.join(tmp, "usr/local/bin/greeter")],
                             capture_output=True, text=True).stdout if shutil.which("file") else ""
        if out and not ("statically linked" in out and "stripped" in out and "not stripped" not in out):
            raise AssertionError(f"the binary: {out}")
    podman("rm", NAME)


def local_time_zone():
    """A zone file mounted on /etc/localtime, or a TZ rule, sets the time of the log lines."""
    zone = "/usr/share/zoneinfo/Asia/Kolkata"  # UTC+05:30 all year
    for how in (["-v", f"{zone}:/etc/localtime:ro"], ["-e", "TZ=IST-5:30"]):
        name = f"{NAME}-tz"
        podman("run", "-d", "--name", name, "--network", "host", "--read-only", *how, "greeter")
        try:
            greet("zone?a;b")  # a query with ';' is logged
            utc = time.time()
            deadline = time.monotonic() + 10
            while not (line := podman("logs", name).stderr) and time.monotonic() < deadline:
                time.sleep(0.1)
        finally:
            podman("rm", "-f", "-t", "0", name)
        m = re.match(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) http: URL query contains semicolon", line)
        if not m:
            raise AssertionError(f"{how}: log line {line!r}")
        logged = calendar.timegm(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S"))
        if abs(logged - (utc + 5.5 * 3600)) > 60:
            raise AssertionError(f"{how}: log line at {m.group(1)}, not in UTC+05:30")
        print(f"     {' '.join(how)}: {m.group(1)}")


def kube_play():
    """The manifest's Deployment as pods. podman makes one pod per replica and publishes the
    container port on the namespace for each, so only the first can bind it; the Service and the
    readiness probe have no meaning there."""
    r = podman("kube", "play", MANIFEST, check=False, timeout=300)
    try:
        pods = json.loads(podman("pod", "ps", "--format", "json").stdout or "[]")
        pods = [p for p in pods if p["Name"].startswith("greeter-pod-")]
        running = []
        for pod in pods:
            for c in pod.get("Containers") or []:
                if c["Names"].endswith("-greeter") and c["Status"] == "running":
                    running.append(c["Names"])
        print(f"     kube play: {len(pods)} pods made, {len(running)} running (status {r.returncode})")
        if not running:
            raise AssertionError(f"no pod runs\n{r.stdout[-2000:]}{r.stderr[-2000:]}")
        for name in running:
            pid = int(podman("inspect", "-f", "{{.State.Pid}}", name).stdout)
            greet("pod", pid=pid)
            confined(pid, name)
            limits = podman("inspect", "-f", "{{.HostConfig.Memory}} {{.HostConfig.NanoCpus}}", name).stdout
            check(limits.split(), ["134217728", "1000000000"], f"{name}: memory and CPU limits")
    finally:
        podman("kube", "down", MANIFEST, check=False, timeout=300)
    left = [p["Name"] for p in json.loads(podman("pod", "ps", "--format", "json").stdout or "[]")
            if p["Name"].startswith("greeter-pod-")]
    check(left, [], "pods left after kube down")


def rss(pid, field="VmRSS"):
    return int(status(pid)[field].split()[0]) * 1024


def survives_hostile_crowds(image="greeter"):
    name = f"{NAME}-mem"
    podman("run", "-d", "--name", name, "--network", "host", "--read-only", "--memory", "128m", image)
    try:
        greet("before")
        pid = int(podman("inspect", "-f", "{{.State.Pid}}", name).stdout)
        start = rss(pid)
        # What a crowd may leave behind: free heap pages between what stays, and each loop's spare
        # sessions (a thread per loop; one per host core, with no CPU limit, as many as the budget
        # carries).
        slack = 8 * 2**20 + len(os.listdir(f"/proc/{pid}/task")) * 256 * 1024
        for kind in ("head", "pipeline"):
            crowd = subprocess.Popen(["nsenter", f"--net=/run/netns/{NETNS}", sys.executable, HOSTILE, kind, "1000"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            try:
                done = []
                reader = threading.Thread(target=lambda: done.append(crowd.stdout.readline()))
                reader.start()
                greeted = 0
                while reader.is_alive():
                    try:
                        greet("during")
                    except AssertionError as e:
                        state = podman("inspect", "-f", "{{.State.Status}} {{.State.ExitCode}} {{.State.OOMKilled}}",
                                       name, check=False).stdout.strip()
                        raise AssertionError(f"{kind}: no greeting during the attack; container: {state}") from e
                    greeted += 1
                    time.sleep(0.2)
                if not done[0]:
                    raise AssertionError(f"{kind}: the crowd ended without a summary (status {crowd.wait()})")
                sent = json.loads(done[0])
                greet("during")  # with the crowd still connected
                greeted += 1
                state = podman("inspect", "-f", "{{.State.Running}} {{.State.OOMKilled}}", name).stdout.split()
                check(state, ["true", "false"], f"{kind}: running, and not killed for memory")
                peak = rss(pid, "VmHWM")
            finally:
                crowd.stdin.close()
                crowd.wait(timeout=60)
            left = time.monotonic()
            while (now := rss(pid)) > start + slack and time.monotonic() - left < 5:
                time.sleep(0.2)
            back = time.monotonic() - left
            print(f"     {kind}: {sent['connections']} connections sent {sent['bytes']:,} bytes, "
                  f"{sent['refused']} refused, replies {sent['replies']}; greeted {greeted} times during; "
                  f"RSS {start / 2**20:.1f} MiB at start, peak {peak / 2**20:.1f}, "
                  f"{now / 2**20:.1f} MiB {back:.1f} s after the crowd left")
            if now > start + slack:
                raise AssertionError(f"{kind}: RSS still {now / 2**20:.1f} MiB 5 s after the crowd left")
            greet("after")
    finally:
        podman("rm", "-f", "-t", "0", name, check=False)


def sweep():
    """Whatever an earlier run that was killed outright left behind."""
    for name in os.listdir("/run/netns") if os.path.isdir("/run/netns") else []:
        m = re.fullmatch(re.escape(PREFIX) + r"(\d+)", name)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            for c in run("podman", "ps", "-a", "--format", "{{.Names}}", netns=False).stdout.split():
                if c.startswith(name):
                    subprocess.run(["nsenter", f"--net=/run/netns/{name}", "podman", "rm", "-f", c],
                                   capture_output=True, timeout=120)
            subprocess.run(["nsenter", f"--net=/run/netns/{name}", "podman", "kube", "down", MANIFEST],
                           capture_output=True, timeout=300)
            subprocess.run(["ip", "netns", "del", name], timeout=10)


def main():
    if os.geteuid() != 0:
        sys.exit("needs root: it makes network namespaces and runs podman")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    with tempfile.NamedTemporaryFile("w", suffix=".conf") as conf:
        conf.write(CONF)
        conf.flush()
        os.environ["CONTAINERS_CONF"] = conf.name
        sweep()
        subprocess.run(["ip", "netns", "add", NETNS], check=True, timeout=10)
        failures = 0
        try:
            run("ip", "link", "set", "lo", "up")
            make_base()
            build()
            for test in (container_runs_confined_and_stops_at_once, image_holds_the_binary_and_its_user,
                         local_time_zone, kube_play, survives_hostile_crowds):
                try:
                    test()
                    print(f"ok   {test.__name__}")
                except Exception:
                    failures += 1
                    print(f"FAIL {test.__name__}")
                    traceback.print_exc()
        except Exception:
            failures += 1
            print("FAIL image")
            traceback.print_exc()
        finally:
            for c in podman("ps", "-a", "--format", "{{.Names}}", check=False).stdout.split():
                if c.startswith(NETNS):
                    podman("rm", "-f", "-t", "0", c, check=False)
            subprocess.run(["ip", "netns", "del", NETNS], timeout=10)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    if sys.argv[2:] == ["--base"]:
        make_base()  # alone, ahead of the tests that build on it
    else:
        main()
