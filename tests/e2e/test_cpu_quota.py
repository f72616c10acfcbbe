#!/usr/bin/env python3
"""The loops follow the CPU quota of the service's cgroup, not only its affinity mask.

Run as root inside a private network namespace (see in_netns.sh):

  test_cpu_quota.py GREETER

The service starts in a CPU cgroup of this test's own (v2 where the cpu controller is there, else v1)
with a quota of half a CPU: it must run one loop (one ring, on a host that has io_uring) and greet a
client. Without the quota it runs one loop per core of its mask, which the test shows beside it.
"""
import os
import subprocess
import sys

import wire
from wire import rings, run_checks, wait_serving

GREETER = os.path.abspath(sys.argv[1])


def make_cgroup():
    """A cgroup with a quota of half a CPU: its directory and the file that takes the process."""
    name = f"greeter-cpu-test-{os.getpid()}"
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        if "cpu" not in open("/sys/fs/cgroup/cgroup.subtree_control").read().split():
            with open("/sys/fs/cgroup/cgroup.subtree_control", "w") as f:
                f.write("+cpu")
        group = f"/sys/fs/cgroup/{name}"
        os.makedirs(group)
        with open(f"{group}/cpu.max", "w") as f:
            f.write("50000 100000")
    else:
        group = f"/sys/fs/cgroup/cpu/{name}"
        os.makedirs(group)
        with open(f"{group}/cpu.cfs_period_us", "w") as f:
            f.write("100000")
        with open(f"{group}/cpu.cfs_quota_us", "w") as f:
            f.write("50000")
    return group


def serve(command):
    """Starts the service and greets it: then its loops are open (the listener accepts before they are)."""
    proc = subprocess.Popen(command, stderr=subprocess.PIPE)
    wait_serving(proc)
    wire.greet("start")
    return proc


def one_loop_under_half_a_cpu():
    plain = serve([GREETER])
    try:
        unlimited = rings(plain.pid)
    finally:
        plain.kill()
        plain.wait()
    group = make_cgroup()
    try:
        proc = serve(["sh", "-c", f'echo $$ > {group}/cgroup.procs && exec "$0"', GREETER])
        try:
            limited = rings(proc.pid)
        finally:
            proc.kill()
            proc.wait()
    finally:
        os.rmdir(group)
    print(f"     rings: {unlimited} without the quota, {limited} under half a CPU")
    if unlimited == 0:
        print("     (no io_uring on this host: the loops are the epoll twin, uncounted)")
        return
    if limited != 1:
        raise AssertionError(f"{limited} loops under a quota of half a CPU")


if __name__ == "__main__":
    sys.exit(1 if run_checks([one_loop_under_half_a_cpu]) else 0)
