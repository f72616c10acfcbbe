#!/usr/bin/env python3
"""The Debian package, made, installed, run and purged for real.

    test_deb.py BUILD_DIR

Run as root. Makes the package with `cpack -G DEB` in BUILD_DIR, the build the rest of the suite runs
(so the package holds the binary the other tests tried, and nothing is compiled again for it),
installs it with `dpkg -i`, greets through the installed binary in a private network namespace, and
purges it: every file it brought must be gone.
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import time

from wire import check, run

BUILD = os.path.abspath(sys.argv[1])
PACKAGE = "greeter"


def installed():
    r = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", PACKAGE], capture_output=True, text=True)
    return r.returncode == 0 and r.stdout not in ("", "not-installed", "config-files")


def make():
    start = time.monotonic()
    for old in glob.glob(os.path.join(BUILD, "*.deb")):
        os.remove(old)
    run("cpack", "-G", "DEB", cwd=BUILD)
    debs = glob.glob(os.path.join(BUILD, "*.deb"))
    check(len(debs), 1, "packages made")
    print(f"     {os.path.basename(debs[0])} made in {time.monotonic() - start:.0f} s, "
          f"{os.path.getsize(debs[0]):,} bytes")
    depends = run("dpkg-deb", "-f", debs[0], "Depends")
    print(f"     Depends: {depends.strip()}")
    # Read from the binary: the C and C++ runtimes it links (liburing is linked in).
    for lib in ("libc6", "libstdc++6"):
        if lib not in depends:
            raise AssertionError(f"{lib} missing from Depends: {depends!r}")
    return debs[0]


def greet_through_installed_binary():
    binary = "/usr/bin/greeter"
    server = subprocess.Popen(["unshare", "--net", "sh", "-c", f"ip link set lo up && exec {binary}"])
    try:
        deadline = time.monotonic() + 10
        while True:
            r = subprocess.run(["nsenter", "-t", str(server.pid), "-n", "curl", "-sS", "-m", "5",
                                "http://127.0.0.1:8080/package"], capture_output=True, text=True, timeout=30)
            if r.returncode == 0 or time.monotonic() > deadline or server.poll() is not None:
                break
            time.sleep(0.05)
        check(r.stdout, "Hi there, I love package!", "greeting from the installed binary")
        check(os.readlink(f"/proc/{server.pid}/exe"), binary, "the process's binary")
        server.send_signal(signal.SIGTERM)
        check(server.wait(timeout=10), -signal.SIGTERM, "killed by SIGTERM")
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


def unit_runs_installed_binary(files):
    unit = "/usr/lib/systemd/system/greeter.service"
    if unit not in files:
        raise AssertionError(f"no {unit} in the package: {files}")
    with open(unit) as f:
        lines = f.read().splitlines()
    check([l for l in lines if l.startswith("ExecStart=")], ["ExecStart=/usr/bin/greeter"], "the unit's command")
    tool = shutil.which("systemd-analyze")
    if tool:
        r = subprocess.run([tool, "verify", unit], capture_output=True, text=True, timeout=60)
        check((r.returncode, (r.stdout + r.stderr).strip()), (0, ""), "systemd-analyze verify of the installed unit")


def main():
    if os.geteuid() != 0:
        sys.exit("needs root: it installs a package")
    deb = make()
    if installed():
        print(f"     {PACKAGE} was installed already (an earlier run cut short?): purged first")
        run("dpkg", "-P", PACKAGE)
    files = []
    try:
        run("dpkg", "-i", deb)
        files = [f for f in run("dpkg-query", "-L", PACKAGE).splitlines() if os.path.isfile(f)]
        for want in ("/usr/bin/greeter", "/usr/share/doc/greeter/README.md"):
            if want not in files:
                raise AssertionError(f"{want} is not installed: {files}")
        unit_runs_installed_binary(files)
        greet_through_installed_binary()
    finally:
        if installed():
            run("dpkg", "-P", PACKAGE)
    left = [f for f in files if os.path.lexists(f)]
    left += glob.glob(f"/var/lib/dpkg/info/{PACKAGE}.*") + glob.glob("/usr/share/doc/greeter")
    check(left, [], "left behind after purge")
    check(installed(), False, "installed after purge")
    print("ok   package made, installed, run and purged")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"FAIL {e}")
        sys.exit(1)
