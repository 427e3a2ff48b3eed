#!/usr/bin/env bash
# A whole update from a local directory in the simulated device, against the I/O an update must
# do, measured in the same device in the next boot, printed as a ratio:
#   update: "update -local /tmp/pkg all -wait" of an enciphered 512 MiB package (program image of
#           some 470 MiB, kernel 16 MiB, activex 24 MiB) lying in the device's /tmp (RAM, where the
#           device keeps it): the fresh run checks it and hands it to the packaged updater, which
#           checks it again, deciphers it and writes kernel, program and activex partitions (the
#           program partition, 1 GiB, is zero-filled first); -wait leaves out the reboot pause. Its
#           time beyond the tool's fixed pauses is the time less 8 s: 1 s after preparing /var/cmdtmp and
#           3 s after the service stop, in each of its two runs;
#   reference: one read of the package (cat > /dev/null), the zero fill of the program partition, and
#           the three images written once with dd (the kernel image as a file of its mounted
#           partition, the others onto their partitions).
# Both start from the same cache state: the package in RAM, everything synced, the partitions'
# buffers dropped, their image files written before, and 8 idle seconds before the reference as
# before the update's writes (its pauses) (the partitions are written once before the
# first run). The device folder, and with it the image files behind the device's partitions,
# lies in RAM (tmpfs) for the first figure, so that it shows the tool's own time rather than the
# writeback of this machine's disk, and on a disk file system for the second. Times are taken inside
# the device from /proc/uptime (10 ms steps), best of REPS runs. Not a test: it only reports.
#
# Needs root (the simulated device); asks sudo otherwise. Settings (environment): BUILD_DIR (release
# build, default build-bench), REPS (default 2), PROG_MIB (program image, default 470), DEVICE_DIR
# (where the device folder lies; when not given, RAM_DIR (default /dev/shm) and then DISK_DIR (default
# /var/tmp)).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib/device.bash"
BENCH_SETTINGS="REPS PROG_MIB DEVICE_DIR RAM_DIR DISK_DIR" bench_device_as_root "$ROOT/bench/update.sh" "$@"
REPS=${REPS:-2}
PROG_MIB=${PROG_MIB:-470}
if [ -z "${DEVICE_DIR:-}" ]; then
	DEVICE_DIR=${RAM_DIR:-/dev/shm} bash "$0" "$@"
	echo
	DEVICE_DIR=${DISK_DIR:-/var/tmp} bash "$0" "$@"
	exit
fi

bench_device_build
WORK=$(mktemp -d "$DEVICE_DIR/update_bench.XXXXXX")
trap 'bench_device_cleanup; rm -rf --one-file-system "$WORK"' EXIT
P=$WORK/pkg
DEV=$WORK/dev
bench_device_package "$P" $((16 * 1024 * 1024 + 123)) $((PROG_MIB * 1024 * 1024 + 4567)) $((24 * 1024 * 1024 + 89))
bench_device_create "$DEV" "$P/pub_key"
bench_device_warm "$DEV" "$P/Program.bin"

# Two boots: the package is copied into the device's /tmp (RAM), then the update is timed in one and
# the reference in the next, each from a synced state with the partitions' buffers dropped; prints
# the status and the centiseconds of each. The big files are removed before the device shuts down (it
# saves /tmp).
run_once() {
	local st tu rst tr
	mkdir -p "$DEV/root/tmp/pkg"
	cp "$P/Program.bin" "$DEV/root/tmp/pkg/Program.bin"
	rm -f "$DEV/root/var/runtime/log/update_record.log"
	read -r st tu < <(bench_device_run "$DEV" '
		st=0
		settle
		t0=$(cs)
		update -local /tmp/pkg all -wait > /tmp/bench.out 2>&1 || st=$((st + $?))
		t1=$(cs)
		grep -q "update all success!" /tmp/bench.out || st=$((st + 2000))
		rm -rf /tmp/pkg /tmp/busybox /tmp/memupdate /tmp/Program.bin
		echo "times $st $((t1 - t0))"' | sed -n 's/^times //p')
	read -r rst tr < <(bench_device_reference "$DEV" "$P/Program.bin" $((BENCH_PAUSES_CS / 100)))
	[ "$rst" = 0 ] || st=$((st + 1000))
	echo "$st $tu $tr"
}

best_u=0 best_r=0
for ((i = 0; i < REPS; i++)); do
	read -r st tu tr < <(run_once)
	if [ "$st" != 0 ]; then
		echo "update.sh: the update in the device failed (status $st); its output:" >&2
		cat "$DEV/root/tmp/bench.out" >&2 || true
		exit 1
	fi
	if [ "$best_u" = 0 ] || [ "$tu" -lt "$best_u" ]; then best_u=$tu; fi
	if [ "$best_r" = 0 ] || [ "$tr" -lt "$best_r" ]; then best_r=$tr; fi
done

PAUSES=$BENCH_PAUSES_CS
awk -v size="$PKG_SIZE" -v prog="$P_LEN" -v part="$PART_MIB" -v tu="$best_u" -v tr="$best_r" -v pauses="$PAUSES" \
	-v reps="$REPS" -v cpus="$(nproc)" -v where="$DEVICE_DIR, $(df -T "$WORK" | awk 'NR == 2 { print $2 }')" 'BEGIN {
	printf "whole -local update in the simulated device, %.0f MiB enciphered package in RAM (program image %.0f MiB), device and partitions in %s, %d CPUs, best of %d\n", size / 1048576, prog / 1048576, where, cpus, reps
	printf "update -local /tmp/pkg all -wait:                     %7.2f s\n", tu / 100
	printf "  of which the tool\047s fixed pauses:                   %7.2f s (1 s after preparing /var/cmdtmp and 3 s after the service stop, in each of its two runs)\n", pauses / 100
	printf "  beyond them:                                        %7.2f s\n", (tu - pauses) / 100
	printf "reference (read once, zero fill of %d MiB, 3 images): %7.2f s\n", part, tr / 100
	printf "ratio update beyond its pauses/reference:             %7.2f\n", (tr > 0 ? (tu - pauses) / tr : 0)
}'
