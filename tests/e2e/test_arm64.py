#!/usr/bin/env python3
"""The service built for arm64 and run under emulation: the raw-bytes end-to-end suite against it.

    test_arm64.py SOURCE_DIR BUILD_DIR

Run as root. Cross-builds the static Release binary of SOURCE_DIR for arm64 in BUILD_DIR with
Debian's cross toolchain (cmake/aarch64-linux-gnu.cmake), then runs tests/e2e/test_service.py against
it under `qemu-aarch64-static` in a private network namespace. qemu's user-mode emulation offers no
io_uring, so the service runs its epoll twin there (IO_URING=refused).
"""
import os
import subprocess
import sys

from wire import run

SOURCE, BUILD = (os.path.abspath(p) for p in sys.argv[1:3])
HERE = os.path.dirname(os.path.abspath(__file__))

run("cmake", "-S", SOURCE, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DGREETER_TESTS=OFF",
    f"-DCMAKE_TOOLCHAIN_FILE={SOURCE}/cmake/aarch64-linux-gnu.cmake", "-DCMAKE_EXE_LINKER_FLAGS=-static")
run("cmake", "--build", BUILD, "--target", "greeter", timeout=1800)
binary = os.path.join(BUILD, "greeter")
machine = run("file", "-b", binary)
if "ARM aarch64" not in machine:
    raise AssertionError(f"not an arm64 binary: {machine}")
print(f"     {binary}: {machine.strip()}", flush=True)
sys.exit(subprocess.run(["unshare", "--net", os.path.join(HERE, "in_netns.sh"), sys.executable,
                         os.path.join(HERE, "test_service.py"), "qemu-aarch64-static", binary],
                        env=dict(os.environ, IO_URING="refused", EMULATOR="qemu")).returncode)
