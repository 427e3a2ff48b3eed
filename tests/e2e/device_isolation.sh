#!/usr/bin/env bash
# Nothing inside the device reaches this machine: only loopback, no disks of
# this machine, no processes of this machine, no device nodes made, no kernel
# settings changed; and what the device mounts goes away with it.
. "$(dirname "$0")/lib/e2e.bash" "$@"

DEV=$(e2e_device --servers none)

# A process of this machine with a name of its own, which the device must not see.
marker=$((900000 + RANDOM))
sleep "$marker" &
host_sleep=$!
e2e_defer "kill $host_sleep 2>/dev/null"
echo "$marker" > "$(e2e_path "$DEV" /tmp/marker)"

e2e_sh "$DEV" '
	echo "links: $(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d " " | tr "\n" " ")"
	echo "disks: $(ls /dev | grep -E "^(sd|vd|hd|nvme|xvd|mmcblk|loop|dm-)" | tr "\n" " ")"
	m=$(cat /tmp/marker)
	echo "host process: $(for p in /.procfs/[0-9]*; do tr "\0" " " < $p/cmdline; echo; done 2>/dev/null | grep -c "^sleep $m $")"
	mknod /dev/sdz b 8 0 2>/dev/null && echo "mknod: made" || echo "mknod: refused"
	v=$(cat /.procfs/sys/kernel/printk_ratelimit)
	echo "$v" 2>/dev/null > /.procfs/sys/kernel/printk_ratelimit && echo "sysctl: written" || echo "sysctl: refused"
	hostname simnvr-test && echo "hostname: $(hostname)"
	mkdir -p /mnt/x && mount /dev/sda3 /mnt/x && echo "mount: ok"
	echo "first process: $(cat /.procfs/1/comm)"
'
e2e_expect_status 0
out=$E2E_STDOUT
e2e_expect_text "$out" "links: lo "
e2e_expect_grep "$out" "^disks: sda1 sda3 sda5 sda6 sda7 sda8 $"
e2e_expect_text "$out" "host process: 0"
e2e_expect_text "$out" "mknod: refused"
e2e_expect_text "$out" "sysctl: refused"
e2e_expect_text "$out" "hostname: simnvr-test"
[ "$(hostname)" != simnvr-test ] || e2e_fail "the device renamed this machine"
e2e_expect_text "$out" "mount: ok"
e2e_expect_text "$out" "first process: bash"

# The mount made inside is gone, and so are the device's processes.
mount | grep -qF "$DEV" && e2e_fail "a mount of the device is visible here"
for f in /proc/[0-9]*/root; do
	[ "$(readlink "$f" 2>/dev/null)" != "$DEV/root" ] || e2e_fail "process ${f%/root} still runs in the device"
done

# A command that outlives its time is ended, and leaves nothing running.
e2e_run "$DEV" --timeout 1 -- sh -c 'sleep 60 & sleep 30'
e2e_expect_status 124
for f in /proc/[0-9]*/root; do
	[ "$(readlink "$f" 2>/dev/null)" != "$DEV/root" ] || e2e_fail "process ${f%/root} still runs in the device"
done
