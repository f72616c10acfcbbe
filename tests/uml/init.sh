#!/bin/sh
# The first process of the user-mode kernel that run.sh boots: sets up what a machine with cgroup v2
# has, runs the command in $UML_WORK/command and leaves its output and exit status beside it.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t cgroup2 cgroup2 /sys/fs/cgroup
mount -t tmpfs tmpfs /run
echo +memory > /sys/fs/cgroup/cgroup.subtree_control
ip link set lo up
ulimit -n 65536
sh "$UML_WORK/command" > "$UML_WORK/output" 2>&1
echo $? > "$UML_WORK/status"
sync
poweroff -f
