#!/bin/sh
# Builds the service in Release and measures both its backends, the ring and the epoll twin (through
# tests/without_io_uring, which refuses io_uring), side by side with their floors (bench/floor.cpp, a
# bare io_uring loop answering a fixed reply with the kernel shortcut the service takes, and
# bench/epoll_floor.cpp, its epoll counterpart) and nginx (one worker, access log off) under wrk, each
# server pinned to core 0 and the load on core 1, inside a private network namespace (as root), with
# page faults, brk calls and system calls per request beside CPU per request. DURATION (seconds per
# load, default 10) and REPEAT (default 3) can be set; ONLY=text runs only the loads whose names
# contain the text (or one of a|b); AGAINST=binary adds another build, on both backends; COUNT=0
# leaves out perf's counting.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh bench
command -v wrk >/dev/null && command -v nginx >/dev/null && command -v perf >/dev/null &&
    dpkg -s libbenchmark-dev >/dev/null 2>&1 || {
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends wrk nginx-light libbenchmark-dev linux-perf
}
# nginx-light starts a system service on install; the benchmark runs its own instance.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGREETER_TESTS=OFF -DGREETER_BENCH=ON >/dev/null
cmake --build build-release --target greeter without_io_uring loadgen session_bench floor epoll_floor
# The protocol layer alone: time and heap allocations per request, without sockets.
taskset -c 0 build-release/session_bench
exec unshare --net tests/e2e/in_netns.sh python3 bench/compare.py build-release/greeter build-release/loadgen \
    build-release/floor build-release/epoll_floor build-release/tests/without_io_uring
