#!/bin/sh
# Installs what building, running and testing the service need (Debian 12, as root), arm64's cross
# toolchain, libraries and emulator included.
set -e
packages="g++ clang cmake ninja-build liburing-dev libgtest-dev python3 iproute2 util-linux python3-yaml haproxy curl tzdata user-mode-linux podman runc catatonit iptables debootstrap debian-archive-keyring dpkg-dev file diffoscope-minimal crossbuild-essential-arm64 qemu-user-static liburing-dev:arm64 libstdc++6:arm64"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
# arm64's libraries come from Debian's multiarch: the architecture is added once, with a fresh index.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
    apt-get update
fi
apt-get install -y --no-install-recommends $missing || { apt-get update && apt-get install -y --no-install-recommends $missing; }
