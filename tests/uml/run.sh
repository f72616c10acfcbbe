#!/bin/sh
# Runs a command as root inside a private kernel whose memory controller is on cgroup v2, whatever
# this machine's own: Debian's user-mode Linux (package user-mode-linux), booted on this machine's
# root file system, with one CPU and 2 GiB of memory.
#
#   tests/uml/run.sh COMMAND [ARG...]
#
# The command runs with /proc, /sys and cgroup2 mounted (on /sys/fs/cgroup, with the memory
# controller given to child groups), loopback up and a tmpfs on /run; it sees the host's files as
# they are, so paths work alike inside and out. Its output and its exit status come back here.
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../machine.sh"
linux=$(command -v linux.uml) || { echo "user-mode-linux is not installed" >&2; exit 2; }
work=$(mktemp -d /var/tmp/uml-run.XXXXXX)
trap 'rm -rf "$work"' EXIT
write_command "$work/command" "$@"
# The kernel's own messages stay out of the way; what the command prints is in its file.
"$linux" mem=2G rootfstype=hostfs rootflags=/ rw quiet init="$here/init.sh" con=null con0=null,fd:2 \
    UML_WORK="$work" </dev/null >/dev/null 2>"$work/console" || true
command_result "$work" "the user-mode kernel"
