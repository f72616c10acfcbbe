#!/usr/bin/env python3
"""How long a client waits for its greeting behind a crowd larger than the memory budget admits.

  tests/uml/run.sh env LIMIT_MIB=128 KIND=head python3 bench/queue_wait.py [WRAPPER...] GREETER [N]

Inside the cgroup v2 rig: runs GREETER (after any wrapper, such as tests/without_io_uring) in a child
cgroup with memory.max LIMIT_MIB (128), sends a crowd of N (10,000) hostile clients of KIND (head:
1 MB heads that never end; pipeline: 1 MB of requests, no reply read; tests/e2e/hostile.py), and 8 s
in connects one client and times its connect and its greeting apart. Prints those, the
crowd's summary, one line a second of the listener's queue, the kernel's listen overflows, the
greeter's sockets and memory.current (MiB), and memory.events once the crowd has gone.
"""
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import wire  # noqa: E402

args = sys.argv[1:]
n = args.pop() if len(args) > 1 and args[-1].isdigit() else "10000"
group = "/sys/fs/cgroup/queue_wait"
os.makedirs(group, exist_ok=True)
with open(group + "/memory.max", "w") as f:
    f.write(str(int(os.environ.get("LIMIT_MIB", "128")) << 20))
server = subprocess.Popen(["sh", "-c", f'echo $$ > {group}/cgroup.procs && exec "$@"', "sh", *args])
wire.wait_serving(server, seconds=30)
wire.greet("before", timeout=60)
t0 = time.monotonic()


def listen_queue():
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":1F90") and fields[3] == "0A":  # port 8080, listening
                return int(fields[4].split(":")[1], 16)
    return -1


def overflows():
    with open("/proc/net/netstat") as f:
        names, values = f.read().splitlines()[:2]
    return dict(zip(names.split(), values.split()))["ListenOverflows"]


crowd = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "tests", "e2e", "hostile.py"),
                          os.environ.get("KIND", "head"), n],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
seconds, done = [], threading.Event()


def watch():
    while not done.is_set():
        with open(group + "/memory.current") as f:
            current = int(f.read()) >> 20
        seconds.append((round(time.monotonic() - t0, 1), listen_queue(), overflows(), wire.sockets(server.pid), current))
        time.sleep(1)


threading.Thread(target=watch, daemon=True).start()
time.sleep(8)
client = socket.socket()
client.settimeout(150)
start = time.monotonic()
try:
    client.connect(("127.0.0.1", 8080))
    connected = time.monotonic()
    client.sendall(b"GET /during HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    reply = client.recv(1000)
    print(f"greeting: connect {connected - start:.2f} s, reply {time.monotonic() - connected:.2f} s: {reply[:12]!r}")
except OSError as e:
    print(f"no greeting after {time.monotonic() - start:.1f} s: {e}")
print(crowd.stdout.readline().strip(), f"at {time.monotonic() - t0:.1f} s")
done.set()
crowd.stdin.close()
crowd.wait()
print("seconds, listener's queue, listen overflows, sockets, memory.current MiB")
for row in seconds:
    print(*row)
with open(group + "/memory.events") as f:
    print("memory.events:", f.read().replace("\n", " "))
server.kill()
server.wait()
