#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for the given seconds (default 60), with the
# seed corpus and the HTTP dictionary. New inputs go to fuzz/out/<target>; an input that finds a fault
# is left as fuzz/out/crash-* and belongs in fuzz/corpus/<target> once the fault is mended.
set -e
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift 2>/dev/null || true
targets=${*:-"request_parser chunked path session"}
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DGREETER_FUZZ=ON -DGREETER_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz
for t in $targets; do
    mkdir -p fuzz/out/$t
    build-fuzz/fuzz_$t -max_total_time="$seconds" -dict=fuzz/http.dict -artifact_prefix=fuzz/out/ \
        -print_final_stats=1 fuzz/out/$t fuzz/corpus/$t
done
