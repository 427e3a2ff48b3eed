#!/usr/bin/env bash
# Partitions of another size than the board's geometry. A program partition of 1000 MiB, smaller than
# the geometry's 1 GiB: the zero fill stops at its end and the program image is written whole, with
# both program writers (the direct copy of the other models, the extraction of the RCX740 family). An
# image larger than its partition is refused before the partition is touched, with both sizes in the
# message: the raw program partition and the kernel's file system keep what they held. A step whose
# program image does not fit writes none of its images: the kernel's partition is not touched either.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/install_checks.bash"

e2e_pkg_body 4 "$E2E_TMP/body.program"
e2e_pkg_body 3 "$E2E_TMP/body.uImage"
PROGRAM_LEN=$(stat -c %s "$E2E_TMP/body.program")
UIMAGE_LEN=$(stat -c %s "$E2E_TMP/body.uImage")

# local_device PACKAGE [create options]: a device whose /tmp/pkg holds the package (no servers).
local_device() {
	local pkg=$1 dev
	shift
	dev=$(e2e_device --pubkey "$E2E_PKG_PUB" --servers none "$@")
	mkdir -p "$(e2e_path "$dev" /tmp/pkg)"
	cp "$pkg" "$(e2e_path "$dev" /tmp/pkg/Program.bin)"
	echo "$dev"
}

# A 1000 MiB program partition takes the whole image; the run ends with 0.
e2e_pkg_build "$E2E_TMP/Program.bin" --set "entry 8.file="
e2e_pkg_build "$E2E_TMP/Program-family.bin" --set "entry 8.file=" --compat 'RCX740-64$'
for board in SIM-NVR-X86 RCX740-64; do
	pkg=$E2E_TMP/Program.bin
	[ "$board" = SIM-NVR-X86 ] || pkg=$E2E_TMP/Program-family.bin
	DEV=$(local_device "$pkg" --size 8=1000 --board "$board")
	e2e_run "$DEV" -- update -local /tmp/pkg program -wait
	e2e_expect_status 0
	e2e_expect_no_text "$E2E_STDOUT" "ssd write failed"
	e2e_expect_raw "$DEV" 8 "$E2E_TMP/body.program"
	e2e_expect_no_grep "$(e2e_run_log "$DEV")" "bs=1024M|count=1024"
done

# expect_refused DEV WORD DEVICE-PATH LENGTH ROOM-ERE: the run of image WORD failed on the size check alone.
expect_refused() {
	local dev=$1 word=$2 path=$3 len=$4 room=$5
	e2e_run "$dev" -- update -local /tmp/pkg "$word" -wait
	[ "$E2E_STATUS" != 0 ] || e2e_fail "a $word image larger than its partition was accepted"
	e2e_expect_grep "$E2E_STDOUT" "image of $len bytes does not fit $path, which takes $room bytes: partition not touched"
	e2e_expect_no_text "$E2E_STDOUT" "ssd write failed"
	e2e_expect_text "$(e2e_run_log "$dev")" "update $word failed."
}

# A program image larger than its raw partition: refused, the partition as it was.
DEV=$(local_device "$E2E_TMP/Program.bin" --size 8=4)
head -c $((4 * 1024 * 1024)) /dev/urandom > "$E2E_TMP/old.program"
cp "$E2E_TMP/old.program" "$(e2e_image "$DEV" 8)"
expect_refused "$DEV" program /dev/sda8 "$PROGRAM_LEN" 4194304
cmp "$E2E_TMP/old.program" "$(e2e_image "$DEV" 8)" || e2e_fail "the program partition was touched"

# A kernel image larger than the kernel's file system (2 MiB): refused, the old kernel kept.
DEV=$(local_device "$E2E_TMP/Program.bin" --size 3=2)
head -c 300000 /dev/urandom > "$E2E_TMP/old.uImage"
debugfs -w -R "write $E2E_TMP/old.uImage uImage" "$(e2e_image "$DEV" 3)" >/dev/null 2>&1
e2e_expect_kernel "$DEV" "$E2E_TMP/old.uImage"
expect_refused "$DEV" uImage /dev/sda3 "$UIMAGE_LEN" "[0-9]+"
e2e_expect_kernel "$DEV" "$E2E_TMP/old.uImage"

# A step writes all its images or none for lack of room. With a 4 MiB program partition the "All.bin"
# step (kernel, program, activex) is refused before its first partition, the kernel's, is touched: on
# the fresh road (a package without an updater), on the relaunch road (the packaged updater installs)
# and with the extracting writer of the RCX740 family. The kernel, program and activex partitions are
# byte for byte what they were.
e2e_pkg_build "$E2E_TMP/Program-relaunch.bin"
e2e_pkg_build "$E2E_TMP/Program-family-relaunch.bin" --compat 'RCX740-64$'
# board | package | road
ROWS=(
	"SIM-NVR-X86|$E2E_TMP/Program.bin|fresh"
	"SIM-NVR-X86|$E2E_TMP/Program-relaunch.bin|relaunch"
	"RCX740-64|$E2E_TMP/Program-family.bin|fresh"
	"RCX740-64|$E2E_TMP/Program-family-relaunch.bin|relaunch"
)
for row in "${ROWS[@]}"; do
	IFS='|' read -r board pkg road <<<"$row"
	DEV=$(local_device "$pkg" --size 8=4 --board "$board")
	debugfs -w -R "write $E2E_TMP/old.uImage uImage" "$(e2e_image "$DEV" 3)" >/dev/null 2>&1
	cp "$E2E_TMP/old.program" "$(e2e_image "$DEV" 8)"
	head -c 1048576 /dev/urandom > "$E2E_TMP/old.activex"
	dd if="$E2E_TMP/old.activex" of="$(e2e_image "$DEV" 6)" conv=notrunc status=none
	for n in 3 6 8; do cp --sparse=always "$(e2e_image "$DEV" "$n")" "$E2E_TMP/before.$n"; done
	e2e_run "$DEV" -- update -local /tmp/pkg all -wait
	for n in 3 6 8; do
		cmp -s "$E2E_TMP/before.$n" "$(e2e_image "$DEV" "$n")" ||
			e2e_fail "$board, $road: partition $n is not what it was"
	done
	[ "$E2E_STATUS" != 0 ] || e2e_fail "$board, $road: the step was accepted with a program image larger than its partition"
	e2e_expect_grep "$E2E_STDOUT" "image of $PROGRAM_LEN bytes does not fit /dev/sda8, which takes 4194304 bytes: partition not touched"
	e2e_expect_text "$E2E_STDOUT" "All.bin: an image does not fit its partition, none of the step's images written."
	e2e_expect_no_text "$E2E_STDOUT" "ssd write failed"
	log=$(e2e_run_log "$DEV")
	e2e_expect_text "$log" "update program failed."
	e2e_expect_no_text "$log" "Begin write ssd"
	[ "$road" = fresh ] || e2e_expect_text "$log" "after encode, szUpdatePara:"
done

# Partitions smaller than their geometry rows that still hold their images are written: a program
# partition of 16 MiB and an activex partition of 1 MiB take the whole "all" step, on both roads.
for pkg in "$E2E_TMP/Program.bin" "$E2E_TMP/Program-relaunch.bin"; do
	DEV=$(local_device "$pkg" --size 8=16 --size 6=1)
	e2e_run "$DEV" -- update -local /tmp/pkg all -wait
	e2e_expect_status 0
	e2e_expect_no_text "$E2E_STDOUT" "does not fit"
	e2e_expect_all_images "$DEV"
done
