#!/bin/sh
# Installs the Debian packages one or more purposes need (Debian 12, as root), and nothing more:
#
#   scripts/deps.sh run        building the service and running it (scripts/run.sh)
#   scripts/deps.sh release    the release for amd64 and arm64 (scripts/release.sh)
#   scripts/deps.sh test       every test (scripts/test.sh): run and release included
#   scripts/deps.sh fuzz       the fuzz targets (fuzz/run.sh)
#   scripts/deps.sh bench      the benchmarks' harness (bench/run.sh and bench/hostile.sh add their
#                              load tools and rivals themselves)
#
# Only `release`, and `test` through it, adds arm64 to dpkg's architectures (arm64's libraries come
# from Debian's multiarch, which moves libc6 to the version of its arm64 twin): building and running
# the service leave the machine's architectures and C library as they were.
set -e
[ $# -gt 0 ] || { echo "usage: scripts/deps.sh run|release|test|fuzz|bench..." >&2; exit 2; }
packages=""
for purpose in "$@"; do
    case $purpose in
        run) packages="$packages g++ cmake ninja-build liburing-dev" ;;
        # Containers for the images (podman on runc); cpack's package dependencies (dpkg-dev); the
        # cross toolchain and the arm64 libraries the binary and the package link with.
        release) packages="$packages g++ cmake ninja-build liburing-dev dpkg-dev podman runc catatonit iptables
                           crossbuild-essential-arm64 liburing-dev:arm64 libstdc++6:arm64" ;;
        # The unit tests (GoogleTest); the end-to-end suites (namespaces, curl, HAProxy, the zone
        # files); the manifest's parser; the container tests' base image (mmdebstrap); the arm64
        # suite under emulation; the view of a release that did not repeat (diffoscope); kernels
        # with cgroup v2 for the memory tests (user-mode Linux, and Debian's own in a qemu machine
        # with busybox for its first root).
        test) packages="$packages g++ cmake ninja-build liburing-dev clang-format dpkg-dev podman runc catatonit iptables
                        crossbuild-essential-arm64 liburing-dev:arm64 libstdc++6:arm64
                        libgtest-dev python3 iproute2 util-linux curl tzdata haproxy python3-yaml file
                        mmdebstrap debian-archive-keyring qemu-user-static diffoscope-minimal user-mode-linux
                        qemu-system-x86 linux-image-amd64 busybox-static" ;;
        fuzz) packages="$packages clang cmake ninja-build" ;;
        bench) packages="$packages g++ cmake ninja-build liburing-dev python3 iproute2 util-linux curl user-mode-linux" ;;
        *) echo "scripts/deps.sh: no such purpose: $purpose" >&2; exit 2 ;;
    esac
done
missing=""
for p in $packages; do
    case " $missing " in *" $p "*) continue ;; esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
updated=""
case $missing in
    *:arm64*)
        if ! dpkg --print-foreign-architectures | grep -qx arm64; then
            dpkg --add-architecture arm64
            apt-get update
            updated=1
        fi ;;
esac
# A machine that never fetched the index (a fresh container) has none to install from.
if [ -z "$updated" ] && ! ls /var/lib/apt/lists/*_Packages >/dev/null 2>&1; then
    apt-get update
    updated=1
fi
apt-get install -y --no-install-recommends $missing ||
    { [ -z "$updated" ] && apt-get update && apt-get install -y --no-install-recommends $missing; }
