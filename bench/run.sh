#!/bin/sh
# Builds the service in Release and measures it side by side with nginx (one worker, access log off)
# and the floor (bench/floor.cpp, a bare io_uring loop answering a fixed reply; also with the kernel
# shortcut the service takes, "floor+") under wrk, each server pinned to core 0 and the load on core
# 1, inside a private network namespace (as root). DURATION (seconds per load, default 10) and REPEAT
# (default 3) can be set; ONLY=text runs only the loads whose names contain the text (or one of
# a|b); AGAINST=binary puts another build in nginx's place.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh bench
command -v wrk >/dev/null && command -v nginx >/dev/null && dpkg -s libbenchmark-dev >/dev/null 2>&1 || {
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends wrk nginx-light libbenchmark-dev
}
# nginx-light starts a system service on install; the benchmark runs its own instance.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGREETER_TESTS=OFF -DGREETER_BENCH=ON >/dev/null
cmake --build build-release --target greeter loadgen session_bench floor
# The protocol layer alone: time and heap allocations per request, without sockets.
taskset -c 0 build-release/session_bench
exec unshare --net tests/e2e/in_netns.sh python3 bench/compare.py build-release/greeter build-release/loadgen \
    build-release/floor
