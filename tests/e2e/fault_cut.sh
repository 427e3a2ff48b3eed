#!/usr/bin/env bash
# The package is cut short after the packaged updater has checked and deciphered it, while it writes
# the images: when the kernel partition is mounted (before anything is written), and when dd has
# just zeroed the program partition (before the program image is copied). The kernel image lies
# before the cut and is written whole; the program image, cut in two, is never reported as written:
# the write fails and says so, the run fails, and the device is asked to reboot, also under -wait.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"
. "$(dirname "$0")/lib/fault.bash"

PKG=$(road_pkg enc)
CUT=6000000 # inside the program image (from 3.2 MB to 8.5 MB)

# tool | its call at which the package is cut | program partition afterwards (zero: not written) |
# what the program's writer says
ROWS=(
	'mount|*" /dev/sda3 /mnt/image "*|zero|is not whole, /dev/sda8 not written'
	'dd|*" if=/dev/zero of=/dev/sda8 "*|cut|bytes while /dev/sda8 was written'
)
for row in "${ROWS[@]}"; do
	IFS='|' read -r tool pattern program said <<<"$row"
	DEV=$(road_device)
	cp "$PKG" "$DEV/srv/"
	fault_tool_wrap "$DEV" "$tool" "$pattern" "truncate -s $CUT /tmp/Program.bin"
	e2e_run "$DEV" -- update -tftp 127.0.0.1 all -wait
	[ -s "$(e2e_path "$DEV" "/tmp/$tool.fault")" ] || e2e_fail "the package was not cut"
	e2e_expect_status 255
	log=$(e2e_run_log "$DEV")
	e2e_expect_text "$log" "######## update /dev/sda3 success !!!!!!!"
	e2e_expect_text "$log" "update program failed."
	e2e_expect_no_text "$log" "######## update /dev/sda8 success"
	e2e_expect_text "$E2E_STDOUT" "/tmp//Program.bin was cut to $CUT bytes"
	e2e_expect_text "$E2E_STDOUT" "$said"
	e2e_expect_text "$E2E_STDOUT" "Update failed. System reboot soon..."
	e2e_expect_no_text "$E2E_STDOUT" "update all success!"
	e2e_expect_no_text "$E2E_STDOUT" "Update success"
	e2e_expect_eq 2 "$(grep -cx /tmp/reboot "$(e2e_calls "$DEV")")" "reboot requests"
	[ ! -s "$(e2e_path "$DEV" /var/runtime/log/update_record.log)" ] || e2e_fail "history record written"
	# The kernel image lies before the cut and was written whole.
	e2e_pkg_body 3 "$E2E_TMP/uImage"
	cmp -s "$E2E_TMP/uImage" <(e2e_ext4_cat "$(e2e_image "$DEV" 3)" /uImage) || e2e_fail "kernel partition differs"
	image=$(e2e_image "$DEV" 8)
	case "$program" in
	zero)
		cmp -s -n 8M "$image" /dev/zero || e2e_fail "program partition written from the cut package" ;;
	cut)
		# dd copied the package from the program's offset to the cut (the image's first part), and
		# nothing behind it.
		ofs=$("$E2E_MKPACKAGE" verify "$PKG" | sed -n 's/^entry\.4=.* offset=\([0-9]*\).*/\1/p')
		e2e_pkg_body 4 "$E2E_TMP/program.img"
		cmp -s -n $((CUT - ofs)) "$image" "$E2E_TMP/program.img" || e2e_fail "program partition: not the cut image"
		cmp -s -n 1M "$image" /dev/zero $((CUT - ofs)) 0 || e2e_fail "program partition holds more than the cut package" ;;
	esac
	cmp -s -n 1M "$(e2e_image "$DEV" 6)" /dev/zero || e2e_fail "activex partition written from the cut package"
done
