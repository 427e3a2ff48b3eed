#!/usr/bin/env bash
# How soon a run ends beyond the tool's fixed pauses, in the simulated device, for a small enciphered
# package (kernel and activex 1 MiB, program image 4 MiB) lying in the device's /tmp:
#   "update -local /tmp/pkg all -check": fetch, acceptance and verification; the tool's fixed pause
#           in it is 1 s (after preparing /var/cmdtmp);
#   "update -local /tmp/pkg all -wait": a relaunched update (the fresh run hands the package to the
#           updater it carries, which installs it); the tool's fixed pauses in it are 8 s: 1 s after
#           preparing /var/cmdtmp and 3 s after the service stop, in each of its two runs (-wait
#           leaves out the reboot pause).
# The goal is at most 0.5 s beyond the pauses. The update's time beyond them holds the I/O an update
# must do, above all the zero fill of the 1 GiB program partition, which does not shrink with the
# package: that I/O (one read of the package, the zero fill, the three images written with dd) is
# timed in a boot of its own after each update, from the same synced state and after as many idle
# seconds as the update's pauses, before which its own writes come (the partitions are written
# once before the first run, so that the update and the reference alike find their image files
# written), and the time that is left is printed too. Each run boots the device afresh. Times are taken inside the device from /proc/uptime
# (10 ms steps); every one of REPS runs is printed, with the worst. The device folder, and with it the
# partitions' image files, lies in RAM (DEVICE_DIR, default /dev/shm), so that the figures show the
# tool's own time rather than the writeback of this machine's disk. Not a test: it only reports.
#
# Needs root (the simulated device); asks sudo otherwise. Settings (environment): BUILD_DIR (release
# build, default build-bench), REPS (default 3), DEVICE_DIR (where the device folder lies).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/lib/device.bash"
BENCH_SETTINGS="REPS DEVICE_DIR" bench_device_as_root "$ROOT/bench/ends.sh" "$@"
REPS=${REPS:-3}

bench_device_build
DEVICE_DIR=${DEVICE_DIR:-/dev/shm}
WORK=$(mktemp -d "$DEVICE_DIR/ends_bench.XXXXXX")
trap 'bench_device_cleanup; rm -rf --one-file-system "$WORK"' EXIT
P=$WORK/pkg
DEV=$WORK/dev
bench_device_package "$P" $((1024 * 1024 + 11)) $((4 * 1024 * 1024 + 22)) $((1024 * 1024 + 33))
bench_device_create "$DEV" "$P/pub_key"
bench_device_warm "$DEV" "$P/Program.bin"

# One run of the update applet with the words given, in a boot of its own: its status and its
# centiseconds, then those of the I/O an update must do in the next boot (0 when IO is not "io").
time_run() { # IO WORDS...
	local io=$1 st t rst tr=0
	shift
	mkdir -p "$DEV/root/tmp/pkg"
	cp "$P/Program.bin" "$DEV/root/tmp/pkg/Program.bin"
	read -r st t < <(bench_device_run "$DEV" '
		settle
		t0=$(cs)
		update '"$*"' > /tmp/bench.out 2>&1; st=$?
		t1=$(cs)
		rm -rf /tmp/pkg /tmp/busybox /tmp/memupdate /tmp/Program.bin
		echo "times $st $((t1 - t0))"' | sed -n 's/^times //p')
	if [ "$io" = io ]; then
		read -r rst tr < <(bench_device_reference "$DEV" "$P/Program.bin" $((BENCH_PAUSES_CS / 100)))
		[ "$rst" = 0 ] || st=$((st + 1000))
	fi
	echo "$st $t $tr"
}

# measure LABEL PAUSE_CS IO WORDS...: REPS runs, each printed beyond the pause (and, with IO "io",
# beyond the pause and the I/O an update must do), and the worst.
measure() {
	local label=$1 pause=$2 io=$3 st t tr worst=0 worst_io=-100000 i figures="" figures_io=""
	shift 3
	for ((i = 0; i < REPS; i++)); do
		read -r st t tr < <(time_run "$io" "$@")
		if [ "$st" != 0 ]; then
			echo "ends.sh: \"update $*\" failed in the device (status $st); its output:" >&2
			cat "$DEV/root/tmp/bench.out" >&2 || true
			exit 1
		fi
		figures+=" $(awk -v t="$t" -v p="$pause" 'BEGIN { printf "%.2f", (t - p) / 100 }')"
		if [ $((t - pause)) -gt "$worst" ]; then worst=$((t - pause)); fi
		figures_io+=" $(awk -v t="$t" -v p="$pause" -v r="$tr" 'BEGIN { printf "%.2f", (t - p - r) / 100 }')"
		if [ $((t - pause - tr)) -gt "$worst_io" ]; then worst_io=$((t - pause - tr)); fi
	done
	awk -v label="$label" -v pause="$pause" -v worst="$worst" -v figures="$figures" 'BEGIN {
		printf "%s: beyond the tool\047s fixed %.0f s: worst %.2f s (goal <= 0.50 s); runs:%s s\n", label, pause / 100, worst / 100, figures
	}'
	if [ "$io" = io ]; then
		awk -v label="$label" -v worst="$worst_io" -v figures="$figures_io" 'BEGIN {
			printf "%s: beyond its pauses and the I/O an update must do: worst %.2f s; runs:%s s\n", label, worst / 100, figures
		}'
	fi
}

echo "run ends of a $((PKG_SIZE >> 20)) MiB enciphered package in the simulated device (in $DEVICE_DIR, $(df -T "$WORK" | awk 'NR == 2 { print $2 }')), $(nproc) CPUs, $REPS runs each"
measure "update -local /tmp/pkg all -check" "$BENCH_PAUSE_PREPARE_CS" no -local /tmp/pkg all -check
measure "update -local /tmp/pkg all -wait (relaunched)" "$BENCH_PAUSES_CS" io \
	-local /tmp/pkg all -wait
