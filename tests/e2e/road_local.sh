#!/usr/bin/env bash
# The road of one request from a local directory (-local): an enciphered package on a USB stick (a
# file system outside RAM) is copied to /tmp/Program.bin and only the copy is checked, deciphered
# and written, the stick's file stays as it was; a plain package in a directory in RAM is used where
# it lies. A damaged package fails the CRC check: the run says so and asks for the reboot, also
# under -wait; under -check it asks for none. The stick's file is never changed.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"

# package | directory | directory handed to the packaged updater
ROWS=(
	"enc|/mnt/usb|/tmp/"
	"plain|/tmp/usb|/tmp/usb/"
)
for row in "${ROWS[@]}"; do
	IFS='|' read -r kind dir inner <<<"$row"
	DEV=$(road_device)
	mkdir -p "$(e2e_path "$DEV" "$dir")"
	cp "$(road_pkg "$kind")" "$(e2e_path "$DEV" "$dir")/"
	e2e_run "$DEV" -- update -local "$dir" all
	road_expect_success "$DEV" "$kind"
	e2e_expect_text "$E2E_STDOUT" "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '$inner' all  -w -loop)"
	[ ! -e "$(e2e_path "$DEV" /tmp/download_stat.log)" ] || e2e_fail "download status file after a local update"
	case "$dir" in
	/tmp/*)
		e2e_expect_no_text "$E2E_STDOUT" "copy $dir/Program.bin" ;;
	*)
		e2e_expect_text "$E2E_STDOUT" "copy $dir/Program.bin to /tmp/Program.bin"
		cmp -s "$(road_pkg "$kind")" "$(e2e_path "$DEV" "$dir/Program.bin")" || e2e_fail "the stick's package was changed" ;;
	esac
done

# A damaged package on the stick (one byte of the program image inverted after signing).
"$E2E_MKPACKAGE" build -d "$(e2e_pkg_desc)" -o "$E2E_TMP/damaged.bin" -k "$E2E_PKG_KEY" --flip-byte 5000000 >/dev/null
for mode in wait check; do
	DEV=$(road_device)
	mkdir -p "$(e2e_path "$DEV" /mnt/usb)"
	cp "$E2E_TMP/damaged.bin" "$(e2e_path "$DEV" /mnt/usb/Program.bin)"
	e2e_run "$DEV" -- update -local /mnt/usb all "-$mode"
	road_expect_failed "$DEV" "$mode" 247
	e2e_expect_text "$E2E_STDOUT" "update check crc failed."
	e2e_expect_no_text "$E2E_STDOUT" "Launch update cmd"
	[ ! -e "$(e2e_path "$DEV" /tmp/Program.bin)" ] || e2e_fail "the copy of the damaged package was left in /tmp"
	[ ! -e "$(e2e_path "$DEV" /tmp/busybox)" ] || e2e_fail "the damaged package's updater was unpacked"
	cmp -s "$E2E_TMP/damaged.bin" "$(e2e_path "$DEV" /mnt/usb/Program.bin)" || e2e_fail "the stick's package was changed"
done
