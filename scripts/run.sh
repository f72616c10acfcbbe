#!/bin/sh
# Builds the service in Release and runs it on port 8080 (Debian 12, as root).
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh run
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DGREETER_TESTS=OFF
cmake --build build-release --target greeter
exec build-release/greeter
