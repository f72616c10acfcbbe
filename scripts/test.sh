#!/bin/sh
# Builds everything and runs every test: unit tests, fuzz-corpus replays and the end-to-end suite,
# which runs the binary in a private network namespace (Debian 12, as root); two tests at a time,
# those that need the whole machine alone (tests/CMakeLists.txt).
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DGREETER_TESTS=ON
cmake --build build
cd build
ctest --output-on-failure -j2
