#!/bin/sh
# The memory budget under crowds of hostile clients (bench/hostile.py): peak RSS against the budget,
# RSS per hostile connection, and the p99 latency of well-behaved keep-alive clients during each
# crowd and without one. As root; LIMIT_MIB, SIZES, BYTES and DURATION as bench/hostile.py says.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh bench
command -v wrk >/dev/null || {
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends wrk
}
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGREETER_TESTS=OFF >/dev/null
cmake --build build-release --target greeter
exec unshare --net tests/e2e/in_netns.sh python3 bench/hostile.py build-release/greeter
