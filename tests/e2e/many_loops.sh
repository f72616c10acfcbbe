#!/bin/sh
# The suites whose subject is the number of loops, on a machine with many cores, each timed: the
# raw-bytes suite on both backends (one loop per core, the loops cut to a low open-files limit), the
# loops under a CPU quota, the memory budget against its crowds (the loops' own memory within its
# bound), and the soak, whose slack grows with the loops. Run as root; CI runs it in a qemu machine of
# 16 CPUs (tests/vm/run.sh), whatever this machine has.
#
#   many_loops.sh GREETER WITHOUT_IO_URING LOADGEN
here=$(cd "$(dirname "$0")" && pwd)
greeter=$1 without_io_uring=$2 loadgen=$3
echo "$(nproc) CPUs"
failed=0
run() {
    echo "== $*"
    start=$(date +%s)
    unshare --net "$here/in_netns.sh" "$@" || failed=1
    echo "   $(($(date +%s) - start)) s"
}
run python3 "$here/test_service.py" "$greeter"
IO_URING=refused run python3 "$here/test_service.py" "$without_io_uring" "$greeter"
run python3 "$here/test_cpu_quota.py" "$greeter"
run python3 "$here/test_memory.py" "$without_io_uring" "$greeter"
# The emulated CPUs are slow: 10 requests on each of the 10,000 connections, not 100.
run python3 "$here/soak.py" "$greeter" "$loadgen" 10
exit $failed
