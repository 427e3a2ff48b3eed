#!/usr/bin/env bash
# A whole update from a local directory in the simulated device, against the I/O that the update's
# specified steps require, measured in the same device and the same boot, printed as a ratio:
#   update: "update -local /tmp/pkg all -wait" of an enciphered 512 MiB package (program image of
#           some 470 MiB, kernel 16 MiB, activex 24 MiB) lying in the device's /tmp (RAM, where the
#           device keeps it): the fresh run checks it and hands it to the packaged updater, which
#           checks it again, deciphers it and writes kernel, program and activex partitions (the
#           program partition, 1 GiB, is zero-filled first); -wait leaves out the reboot pause. Its
#           time beyond the specified pauses is the time less 8 s: 1 s after preparing /var/cmdtmp and
#           3 s after the service stop, in each of its two runs;
#   reference: one read of the package (cat > /dev/null), the zero fill of the program partition, and
#           the three images written once with dd (the kernel image as a file of its mounted
#           partition, the others onto their partitions).
# Both start from the same cache state: the package in RAM, everything synced and the partitions'
# buffers dropped (the best of REPS runs: from the second on, both find the partitions' image files
# written before). The partitions are the
# device's loop devices over image files on this machine's disk. Times are taken inside the device from
# /proc/uptime (10 ms steps), best of REPS runs. Not a test: it only reports.
#
# Needs root (the simulated device); asks sudo otherwise. Settings (environment): BUILD_DIR (release
# build, default build-bench), REPS (default 2), PROG_MIB (program image, default 470).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib/device.bash"
BENCH_SETTINGS="REPS PROG_MIB" bench_device_as_root "$ROOT/bench/update.sh" "$@"
REPS=${REPS:-2}
PROG_MIB=${PROG_MIB:-470}

bench_device_build
WORK=$(mktemp -d /tmp/update_bench.XXXXXX)
trap 'bench_device_cleanup; rm -rf --one-file-system "$WORK"' EXIT
P=$WORK/pkg
DEV=$WORK/dev
bench_device_package "$P" $((16 * 1024 * 1024 + 123)) $((PROG_MIB * 1024 * 1024 + 4567)) $((24 * 1024 * 1024 + 89))
bench_device_create "$DEV" "$P/pub_key"

# One boot: the package is copied into the device's /tmp (RAM), then the update and the reference are
# timed, each from a synced state with the partitions' buffers dropped; the centiseconds of each are
# printed. The big files are removed before
# the device shuts down (it saves /tmp).
run_once() {
	mkdir -p "$DEV/root/tmp/pkg"
	cp "$P/Program.bin" "$DEV/root/tmp/pkg/Program.bin"
	rm -f "$DEV/root/var/runtime/log/update_record.log"
	bench_device_run "$DEV" '
		st=0
		settle
		t0=$(cs)
		update -local /tmp/pkg all -wait > /tmp/bench.out 2>&1 || st=$((st + $?))
		t1=$(cs)
		settle
		t2=$(cs)
		reference /tmp/pkg/Program.bin || st=$((st + 1000))
		t3=$(cs)
		grep -q "update all success!" /tmp/bench.out || st=$((st + 2000))
		rm -rf /tmp/pkg /tmp/busybox /tmp/memupdate /tmp/Program.bin
		echo "times $st $((t1 - t0)) $((t3 - t2))"'
}

best_u=0 best_r=0
for ((i = 0; i < REPS; i++)); do
	read -r _ st tu tr < <(run_once | grep '^times ')
	if [ "$st" != 0 ]; then
		echo "update.sh: the update in the device failed (status $st); its output:" >&2
		cat "$DEV/root/tmp/bench.out" >&2 || true
		exit 1
	fi
	if [ "$best_u" = 0 ] || [ "$tu" -lt "$best_u" ]; then best_u=$tu; fi
	if [ "$best_r" = 0 ] || [ "$tr" -lt "$best_r" ]; then best_r=$tr; fi
done

PAUSES=$((2 * (BENCH_PAUSE_PREPARE_CS + BENCH_PAUSE_STOP_CS)))
awk -v size="$PKG_SIZE" -v prog="$P_LEN" -v part="$PART_MIB" -v tu="$best_u" -v tr="$best_r" -v pauses="$PAUSES" \
	-v reps="$REPS" -v cpus="$(nproc)" 'BEGIN {
	printf "whole -local update in the simulated device, %.0f MiB enciphered package in RAM (program image %.0f MiB), partitions on disk, %d CPUs, best of %d\n", size / 1048576, prog / 1048576, cpus, reps
	printf "update -local /tmp/pkg all -wait:                     %7.2f s\n", tu / 100
	printf "  of which the specified pauses:                      %7.2f s (1 s after preparing /var/cmdtmp and 3 s after the service stop, in each of its two runs)\n", pauses / 100
	printf "  beyond them:                                        %7.2f s\n", (tu - pauses) / 100
	printf "reference (read once, zero fill of %d MiB, 3 images): %7.2f s\n", part, tr / 100
	printf "ratio update beyond its pauses/reference:             %7.2f\n", (tr > 0 ? (tu - pauses) / tr : 0)
}'
