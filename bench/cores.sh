#!/bin/sh
# Builds the service in Release and measures how it scales over cores (bench/cores.py): its ring and
# its epoll twin (through tests/without_io_uring, which refuses io_uring), nginx and the two floors,
# each on the first N cores (N = 1, 2, 4, 8, as many as leave 4 cores to the load) and wrk on the
# others, inside a private network namespace (as root). DURATION (seconds per run, default 5),
# REPEAT (rounds, default 2), ONLY=text (the loads whose names contain it, or one of a|b),
# SERVERS=ring,twin,nginx,floor, AGAINST=binary (another build, on both backends) and OUT=file (the
# report written there too) can be set.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh bench
command -v wrk >/dev/null && command -v nginx >/dev/null && dpkg -s libbenchmark-dev >/dev/null 2>&1 || {
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends wrk nginx-light libbenchmark-dev
}
# nginx-light starts a system service on install; the benchmark runs its own instance.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGREETER_TESTS=OFF -DGREETER_BENCH=ON >/dev/null
cmake --build build-release --target greeter without_io_uring floor epoll_floor
exec unshare --net tests/e2e/in_netns.sh python3 bench/cores.py build-release/greeter \
    build-release/tests/without_io_uring build-release/floor build-release/epoll_floor
