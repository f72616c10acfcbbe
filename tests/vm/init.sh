#!/bin/sh
# The first process of the qemu machine that run.sh boots, once on this machine's root: sets up what
# a machine with cgroup v2 has, runs the command in the shared work folder and leaves its output and
# exit status beside it.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t cgroup2 cgroup2 /sys/fs/cgroup
mount -t tmpfs tmpfs /run
# This machine's /tmp and /var/tmp, writable, so that a checkout or a build there is seen as it is.
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 tmp /tmp
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 vartmp /var/tmp
mkdir /run/vm
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 work /run/vm
echo +memory > /sys/fs/cgroup/cgroup.subtree_control
ip link set lo up
ulimit -n 65536
sh /run/vm/command > /run/vm/output 2>&1
echo $? > /run/vm/status
umount /run/vm
/bin/busybox poweroff -f
