#!/bin/sh
# Installs what building, running and testing the service need (Debian 12, as root).
set -e
packages="g++ clang cmake ninja-build liburing-dev libgtest-dev python3 iproute2 util-linux python3-yaml haproxy curl tzdata podman runc catatonit iptables debootstrap debian-archive-keyring dpkg-dev file"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends $missing || { apt-get update && apt-get install -y --no-install-recommends $missing; }
