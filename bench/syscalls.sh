#!/bin/sh
# Counts a server's system calls per request under one wrk load: the server pinned to core 0, wrk to
# core 1, perf counting the server's syscall entry tracepoints while wrk runs. Run it inside a
# private network namespace, as root:
#
#   unshare --net tests/e2e/in_netns.sh bench/syscalls.sh build-release/greeter -c50 [wrk options]
#
# The server may be a command with a wrapper that execs it, in one word list: "build/tests/without_io_uring
# build-release/greeter" counts the epoll twin. Prints wrk's request count and each system call the
# server made, per request. DURATION (seconds, default 5) can be set.
set -e
server=$1
shift
out=$(mktemp -d)
taskset -c 0 $server &
pid=$!
trap 'kill $pid' EXIT
for _ in $(seq 100); do
    curl -s -o /dev/null http://127.0.0.1:8080/world && break
    sleep 0.05
done
perf stat -x, -o "$out/perf" -e 'syscalls:sys_enter_*' -p $pid &
perf=$!
sleep 0.5
taskset -c 1 wrk -t1 -d"${DURATION:-5}s" "$@" http://127.0.0.1:8080/world >"$out/wrk"
kill -INT $perf
wait $perf || true
requests=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$out/wrk")
echo "requests $requests"
awk -F, -v n="$requests" '$1 ~ /^[0-9]+$/ && $1 > 0 {
    sub("syscalls:sys_enter_", "", $3); printf "  %-16s %8.3f per request\n", $3, $1 / n }' "$out/perf"
rm -r "$out"
