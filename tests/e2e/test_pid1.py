#!/usr/bin/env python3
"""Stop signals with the service as the init process of a PID namespace, as in a container.

Run as root inside a private network namespace (see in_netns.sh), with the path of the built binary
as the only argument. `unshare --pid --fork` makes the namespace and runs the binary as its PID 1,
which the kernel sends no signal that it has no handler for; unshare exits with the status its child
ended with, and kills it if unshare itself is killed. Each check runs in order; the script exits non-zero when any fails.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from wire import check, greet, run_checks, wait_serving

BINARY = os.path.abspath(sys.argv[1])
STOP = 5  # seconds: a signal that is dropped leaves the process running for good


def caught(pid):
    """The signals the process has handlers for, from /proc."""
    with open(f"/proc/{pid}/status") as f:
        mask = int(re.search(r"^SigCgt:\s*([0-9a-f]+)$", f.read(), re.M).group(1), 16)
    return {s for s in signal.Signals if s < 64 and mask & (1 << (s - 1))}


class Init:
    """The binary as PID 1 of a new PID namespace; `ignore` are ignored when it starts."""

    def __init__(self, ignore=()):
        self.err = tempfile.TemporaryFile()

        def before_exec():
            for sig in ignore:
                signal.signal(sig, signal.SIG_IGN)

        self.proc = subprocess.Popen(["unshare", "--pid", "--fork", "--kill-child", BINARY], stderr=self.err,
                                     preexec_fn=before_exec)
        try:
            wait_serving(self.proc)
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                self.pid = int(f.read().split()[0])
            with open(f"/proc/{self.pid}/status") as f:
                nspid = re.search(r"^NSpid:\s*(.*)$", f.read(), re.M).group(1).split()
            check(nspid[-1], "1", "the service's PID in its own namespace")
        except BaseException:
            self.proc.kill()
            self.proc.wait()
            raise

    def signal(self, sig):
        """Sends `sig` from outside the namespace, as a container engine does."""
        os.kill(self.pid, sig)

    def status(self):
        """The exit status of the service, as unshare passes it on; fails if it is still running."""
        try:
            return self.proc.wait(timeout=STOP)
        except subprocess.TimeoutExpired:
            os.kill(self.pid, signal.SIGKILL)
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"still running {STOP} s after the signal")

    def stderr(self):
        # Read without moving the file's offset, which the service shares and writes at: a seek here
        # would have its next line written over what it wrote before.
        fd = self.err.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0).decode("latin-1")


def stop_signals_end_init_at_once():
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        init = Init()
        greet("init")
        init.signal(sig)
        check(init.status(), 128 + sig, f"exit status after {sig.name}")
        check(init.stderr(), "", f"logged on {sig.name}")
        if os.path.exists(f"/proc/{init.pid}"):
            raise AssertionError(f"the service outlived its namespace after {sig.name}")


def ignored_at_start_stay_ignored():
    init = Init(ignore=(signal.SIGHUP, signal.SIGINT))
    init.signal(signal.SIGHUP)
    init.signal(signal.SIGINT)
    time.sleep(0.2)
    check(init.proc.poll(), None, "running after an ignored hang-up and interrupt")
    greet("still")
    init.signal(signal.SIGTERM)
    check(init.status(), 128 + signal.SIGTERM, "exit status after SIGTERM")


def quit_still_dumps():
    init = Init()
    init.signal(signal.SIGQUIT)
    check(init.status(), 2, "exit status after SIGQUIT")
    if "SIGQUIT" not in init.stderr():
        raise AssertionError("no dump on quit: " + init.stderr())


def default_actions_elsewhere():
    """Outside a PID namespace of its own the stop signals keep their default actions: no handler,
    and the process dies of the signal itself."""
    proc = subprocess.Popen([BINARY])
    try:
        wait_serving(proc)
        greet("plain")
        handled = caught(proc.pid) & {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}
        check(handled, set(), "stop signals with handlers outside a PID namespace")
        proc.send_signal(signal.SIGTERM)
        check(proc.wait(timeout=STOP), -signal.SIGTERM, "killed by SIGTERM")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main():
    if os.geteuid() != 0:
        sys.exit("needs root: it makes PID namespaces")
    failures = run_checks((stop_signals_end_init_at_once, ignored_at_start_stay_ignored, quit_still_dumps,
                           default_actions_elsewhere))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
