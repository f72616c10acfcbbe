#!/bin/sh
# Runs a command inside the private network namespace that `unshare --net` made for it, with the
# loopback interface up, so that port 8080 never collides with anything else on the machine.
set -e
ip link set lo up
exec "$@"
