#!/bin/sh
# Runs a command as root inside Debian's own kernel (the linux-image-amd64 a Debian 12 host boots),
# whatever kernel this machine runs: a qemu machine with CPUS processors (1) and 2 GiB of memory,
# booted on this machine's root file system, shared read-only. The kernel's memory controller is on
# cgroup v2 there, as on a Debian 12 or Kubernetes node.
#
#   tests/vm/run.sh [--cpus CPUS] COMMAND [ARG...]
#
# The command runs with /proc, /sys, /dev and cgroup2 mounted (on /sys/fs/cgroup, with the memory
# controller given to child groups), loopback up and a tmpfs on /run; it sees the host's files as
# they are, read-only but for /tmp and /var/tmp, so paths work alike inside and out. Its output and its exit
# status come back here. The processors are emulated (qemu's TCG, a host thread each): no KVM is
# needed, and none is asked for, since nested under another machine it may hang.
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../machine.sh"
cpus=1
if [ "$1" = --cpus ]; then
    cpus=$2
    shift 2
fi
[ $# -gt 0 ] || { echo "usage: tests/vm/run.sh [--cpus CPUS] COMMAND [ARG...]" >&2; exit 2; }
qemu=$(command -v qemu-system-x86_64) || { echo "qemu-system-x86 is not installed" >&2; exit 2; }
busybox=/bin/busybox
[ -x "$busybox" ] || { echo "busybox-static is not installed" >&2; exit 2; }
# The newest kernel of linux-image-amd64 with its modules.
version=$(ls /lib/modules | sort -V | while read -r v; do [ -f "/boot/vmlinuz-$v" ] && echo "$v"; done | tail -1)
[ -n "$version" ] || { echo "linux-image-amd64 is not installed" >&2; exit 2; }

work=$(mktemp -d /var/tmp/vm-run.XXXXXX)
trap 'rm -rf "$work"' EXIT
write_command "$work/command" "$@"

# The first root: busybox, the kernel's virtio and 9p modules in the order they depend on each other,
# and an init that mounts this machine's root over 9p and hands over to init.sh there.
root="$work/initramfs"
mkdir -p "$root/bin" "$root/modules" "$root/proc" "$root/newroot"
cp "$busybox" "$root/bin/busybox"
modules=$(modprobe -S "$version" --show-depends -a virtio_pci 9pnet_virtio 9p | awk '$1 == "insmod" { print $2 }' |
          awk '!seen[$0]++')
n=0
for m in $modules; do
    n=$((n + 1))
    cp "$m" "$root/modules/$(printf %02d "$n")-$(basename "$m")"
done
cat > "$root/init" <<INIT
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
for m in /modules/*.ko; do /bin/busybox insmod "\$m" || exit 1; done
/bin/busybox mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /newroot || exit 1
/bin/busybox umount /proc
exec /bin/busybox switch_root /newroot "\$vm_init"
INIT
chmod +x "$root/init"
(cd "$root" && find . | "$busybox" cpio -o -H newc 2>/dev/null) > "$work/initramfs.cpio"

# The kernel's own messages stay out of the way; what the command prints is in its file.
"$qemu" -machine q35 -accel tcg,thread=multi -cpu max -smp "$cpus" -m 2G \
    -kernel "/boot/vmlinuz-$version" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 quiet panic=-1 vm_init=$here/init.sh" \
    -virtfs local,path=/,mount_tag=hostroot,readonly=on,multidevs=remap,security_model=none \
    -virtfs local,path=/tmp,mount_tag=tmp,multidevs=remap,security_model=none \
    -virtfs local,path=/var/tmp,mount_tag=vartmp,multidevs=remap,security_model=none \
    -virtfs local,path="$work",mount_tag=work,security_model=none \
    -nic none -display none -monitor none -serial file:"$work/console" -no-reboot \
    </dev/null >/dev/null 2>>"$work/console" || true
command_result "$work" "the qemu machine"
