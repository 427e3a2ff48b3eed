#!/usr/bin/env bash
# A whole update from a local directory in the simulated device, against a reference in the same
# device and the same boot, printed as a ratio:
#   update: "update -local /tmp/pkg all -wait" of an enciphered 512 MiB package (program image of
#           some 470 MiB, kernel 16 MiB, activex 24 MiB) lying in the device's /tmp (RAM): the
#           fresh run checks it and hands it to the packaged updater, which checks it again,
#           deciphers it and writes kernel, program and activex partitions (the program partition,
#           1 GiB, is zeroed first); -wait leaves out the reboot pauses;
#   reference: the package read once (cat > /dev/null) and its three images written once with dd
#           (the kernel image as a file of its mounted partition, the others onto their partitions).
# Times are taken inside the device from /proc/uptime (10 ms steps), best of REPS runs. Not a test:
# it only reports. The update's time holds the tool's own pauses: 3 s after the service stop in each
# of its two runs, and the 1-second polls of each run's watch loop.
#
# Needs root (the simulated device); asks sudo otherwise. Settings (environment): BUILD_DIR (release
# build, default build-bench), REPS (default 2), PROG_MIB (program image, default 470).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
	exec sudo BUILD_DIR="${BUILD_DIR:-}" REPS="${REPS:-}" PROG_MIB="${PROG_MIB:-}" bash "$ROOT/bench/update.sh" "$@"
fi
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
REPS=${REPS:-2}
PROG_MIB=${PROG_MIB:-470}
SIMDEV=$ROOT/sim/simdev

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DUPDATE_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target update mkpackage sim_driver sim_simloop sim_simproc sim_simsvc \
	>/dev/null
MKPACKAGE=$BUILD_DIR/tools/mkpackage

WORK=$(mktemp -d /tmp/update_bench.XXXXXX)
DEV=$WORK/dev
cleanup() {
	[ ! -f "$DEV/.simdev" ] || "$SIMDEV" destroy "$DEV"
	rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT

# The package: the device runs NVRX86SIMSTD01-V1.0.0 (B0102P02) on model SIM-NVR-X86.
P=$WORK/pkg
mkdir -p "$P"
head -c $((1024 * 1024)) /dev/urandom > "$P/u-boot.bin"
head -c $((16 * 1024 * 1024 + 123)) /dev/urandom > "$P/uImage"
head -c $((PROG_MIB * 1024 * 1024 + 4567)) /dev/urandom > "$P/program.img"
head -c $((24 * 1024 * 1024 + 89)) /dev/urandom > "$P/activex.img"
cp "$BUILD_DIR/update" "$P/update"
cp "$ROOT/tools/examples/sim_board.ini" "$P/Program.ini"
"$MKPACKAGE" genkey -o "$P/key.pem" -p "$P/pub_key" -b 2048 >/dev/null
"$MKPACKAGE" build -d "$P/Program.ini" -o "$P/Program.bin" -k "$P/key.pem" >/dev/null
SIZE=$(stat -c %s "$P/Program.bin")
entry() { # I -> "OFFSET LENGTH"
	"$MKPACKAGE" verify "$P/Program.bin" | sed -n "s/^entry\\.$1=length=\\([0-9]*\\) offset=\\([0-9]*\\).*/\\2 \\1/p"
}
read -r K_OFS K_LEN < <(entry 3)
read -r P_OFS P_LEN < <(entry 4)
read -r A_OFS A_LEN < <(entry 5)
rm -f "$P"/*.img "$P/uImage" "$P/u-boot.bin"

"$SIMDEV" create "$DEV" --update "$BUILD_DIR/update" --pubkey "$P/pub_key" >/dev/null

# One boot: the package is copied into the device's /tmp (RAM), updated from there, then written
# again by the reference; the centiseconds of each are printed. The big files are removed before the
# device shuts down (it saves /tmp).
run_once() {
	mkdir -p "$DEV/root/tmp/pkg"
	cp "$P/Program.bin" "$DEV/root/tmp/pkg/Program.bin"
	rm -f "$DEV/root/var/runtime/log/update_record.log"
	"$SIMDEV" run "$DEV" -- sh -c '
		cs() { read -r up _ < /proc/uptime; echo "${up%.*}${up#*.}"; }
		pkg=/tmp/pkg/Program.bin
		t0=$(cs)
		update -local /tmp/pkg all -wait > /tmp/bench.out 2>&1; st=$?
		t1=$(cs)
		cat /tmp/pkg/Program.bin > /dev/null
		t2=$(cs)
		# The update deciphered the package in place: the reference writes the same number of bytes.
		# The kernel image is a file of the kernel partition, as the update writes it.
		mkdir -p /mnt/image && mount /dev/sda3 /mnt/image &&
		dd if=$pkg of=/mnt/image/uImage bs=1M iflag=skip_bytes,count_bytes skip='"$K_OFS"' count='"$K_LEN"' 2>/dev/null &&
		umount /mnt/image &&
		dd if=$pkg of=/dev/sda8 bs=1M iflag=skip_bytes,count_bytes skip='"$P_OFS"' count='"$P_LEN"' 2>/dev/null &&
		dd if=$pkg of=/dev/sda6 bs=1M iflag=skip_bytes,count_bytes skip='"$A_OFS"' count='"$A_LEN"' 2>/dev/null ||
			st=$((st + 1000))
		t3=$(cs)
		grep -q "update all success!" /tmp/bench.out || st=$((st + 2000))
		rm -rf /tmp/pkg /tmp/busybox /tmp/memupdate /tmp/Program.bin
		echo "times $st $((t1 - t0)) $((t2 - t1)) $((t3 - t2))"'
}

best_u=0 best_r=0 best_read=0 best_write=0
for ((i = 0; i < REPS; i++)); do
	read -r _ st tu tread twrite < <(run_once | grep '^times ')
	if [ "$st" != 0 ]; then
		echo "update.sh: the update in the device failed (status $st); its output:" >&2
		cat "$DEV/root/tmp/bench.out" >&2 || true
		exit 1
	fi
	tr=$((tread + twrite))
	if [ "$best_u" = 0 ] || [ "$tu" -lt "$best_u" ]; then best_u=$tu; fi
	if [ "$best_r" = 0 ] || [ "$tr" -lt "$best_r" ]; then best_r=$tr best_read=$tread best_write=$twrite; fi
done

awk -v size="$SIZE" -v prog="$P_LEN" -v tu="$best_u" -v tr="$best_r" -v trd="$best_read" -v twr="$best_write" \
	-v reps="$REPS" -v cpus="$(nproc)" 'BEGIN {
	printf "whole -local update in the simulated device, %.0f MiB enciphered package (program image %.0f MiB), %d CPUs, best of %d\n", size / 1048576, prog / 1048576, cpus, reps
	printf "update -local /tmp/pkg all -wait:             %7.2f s\n", tu / 100
	printf "reference, read once + dd of the 3 images:    %7.2f s (read %.2f s, dd %.2f s)\n", tr / 100, trd / 100, twr / 100
	printf "ratio update/reference:                       %7.1f\n", (tr > 0 ? tu / tr : 0)
	printf "(the update holds 6 s of fixed pauses, 3 s after each of its two service stops, and 1-s watch polls)\n"
}'
