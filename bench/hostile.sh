#!/bin/sh
# The memory budget under crowds of hostile clients (bench/hostile.py): peak RSS against the budget,
# RSS per hostile connection, and the p99 latency of well-behaved keep-alive clients during each
# crowd and without one. As root; LIMIT_MIB, SIZES, BYTES and DURATION as bench/hostile.py says.
# TWIN=1 measures the epoll twin (io_uring refused) instead of the ring; UML=1 runs it all inside the
# user-mode kernel with cgroup v2 (tests/uml/run.sh), where the kernel charges socket memory to the
# limit, rather than in a network namespace here.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh bench
command -v wrk >/dev/null || {
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends wrk
}
wrapper=""
if [ -n "$TWIN" ]; then
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGREETER_TESTS=OFF -DGREETER_BENCH=ON >/dev/null
    cmake --build build-release --target greeter without_io_uring
    wrapper=build-release/tests/without_io_uring
    export IO_URING=refused
else
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGREETER_TESTS=OFF >/dev/null
    cmake --build build-release --target greeter
fi
if [ -n "$UML" ]; then
    exec tests/uml/run.sh env IO_URING="${IO_URING:-}" LIMIT_MIB="${LIMIT_MIB:-256}" \
        SIZES="${SIZES:-100 1000 10000}" BYTES="${BYTES:-1000000}" DURATION="${DURATION:-10}" \
        python3 bench/hostile.py build-release/greeter $wrapper
fi
exec unshare --net tests/e2e/in_netns.sh python3 bench/hostile.py build-release/greeter $wrapper
