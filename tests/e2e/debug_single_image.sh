#!/usr/bin/env bash
# The -debug road: one plain image per run, fetched by TFTP or FTP from the files uImage,
# program.img, activex.img and u-boot.bin of the server (config fetches nothing) and written to its
# partition without a package: the kernel file system gets the file, the program partition is
# zeroed and overwritten, the activex partition overwritten, the boot-loader archive's script runs,
# and the configuration partition is made anew. A run without -wait reports its success and asks for
# the reboot.
. "$(dirname "$0")/lib/e2e.bash" "$@"

IMG=$E2E_TMP/img
mkdir -p "$IMG/uboot"
head -c $((300 * 1024 + 11)) /dev/urandom > "$IMG/uImage"
head -c $((2 * 1024 * 1024 + 333)) /dev/urandom > "$IMG/program.img"
head -c $((100 * 1024 + 7)) /dev/urandom > "$IMG/activex.img"
head -c 65536 /dev/urandom > "$IMG/config.img"
head -c $((48 * 1024)) /dev/urandom > "$IMG/uboot/grub.img"
cat > "$IMG/uboot/grub_update.sh" <<'SH'
#!/bin/sh
# The boot-loader archive's own installer: writes its image to the boot partition.
dd if=grub.img of=/dev/sda1 conv=notrunc 2>/dev/null
SH
tar -C "$IMG/uboot" -cf "$IMG/u-boot.bin" grub_update.sh grub.img
MARK=$E2E_TMP/mark
echo old > "$MARK"

# A device whose partitions hold other data before the runs.
debug_device() {
	local dev n
	dev=$(e2e_device "$@")
	for n in 1 6 8; do
		head -c $((4 * 1024 * 1024)) /dev/zero | tr '\0' '\377' |
			dd of="$(e2e_image "$dev" "$n")" conv=notrunc status=none
	done
	for n in 3 7; do
		debugfs -w -R "write $MARK old" "$(e2e_image "$dev" "$n")" >/dev/null 2>&1
	done
	cp "$IMG/uImage" "$IMG/program.img" "$IMG/activex.img" "$IMG/u-boot.bin" "$IMG/config.img" "$dev/srv/"
	echo "$dev"
}

# head_is IMAGE FILE: the partition image starts with the file.
head_is() { cmp -s "$2" <(head -c "$(stat -c %s "$2")" "$1"); }
# zero_from IMAGE OFFSET END: only zero bytes from OFFSET up to END.
zero_from() { [ "$(tail -c +$(($2 + 1)) "$1" | head -c $(($3 - $2)) | tr -d '\0' | wc -c)" = 0 ]; }

check_image() { # DEV KIND
	local dev=$1 size
	case "$2" in
	uImage)
		cmp -s "$IMG/uImage" <(e2e_ext4_cat "$(e2e_image "$dev" 3)" /uImage) || e2e_fail "kernel partition: no uImage"
		! e2e_ext4_ls "$(e2e_image "$dev" 3)" / | grep -qx old || e2e_fail "kernel partition was not emptied"
		;;
	program)
		size=$(stat -c %s "$IMG/program.img")
		head_is "$(e2e_image "$dev" 8)" "$IMG/program.img" || e2e_fail "program partition differs"
		zero_from "$(e2e_image "$dev" 8)" "$size" $((4 * 1024 * 1024)) || e2e_fail "program partition not zeroed"
		;;
	activex)
		head_is "$(e2e_image "$dev" 6)" "$IMG/activex.img" || e2e_fail "activex partition differs"
		;;
	u-boot)
		head_is "$(e2e_image "$dev" 1)" "$IMG/uboot/grub.img" || e2e_fail "boot partition differs"
		;;
	config)
		e2e_ext4_ls "$(e2e_image "$dev" 7)" / | grep -qx lost+found || e2e_fail "no fresh file system on partition 7"
		! e2e_ext4_ls "$(e2e_image "$dev" 7)" / | grep -qx old || e2e_fail "configuration partition kept its files"
		[ ! -e "$(e2e_path "$dev" /tmp/config.img)" ] || e2e_fail "config fetched a file"
		;;
	esac
}

# debug_run DEV KIND TRANSFER...: one -debug run without the reboot, and its checks.
debug_run() {
	local dev=$1 kind=$2 opts=()
	shift 2
	[ "$kind" != u-boot ] || opts=(--stdin "$E2E_TMP/yes")
	e2e_run "$dev" "${opts[@]}" -- update -debug "$@" "$kind" -wait
	e2e_expect_status 0
	e2e_expect_text "$(e2e_run_log "$dev")" "loading done!"
	e2e_expect_text "$(e2e_run_log "$dev")" "update done!"
	e2e_expect_no_text "$E2E_STDOUT" "ssd write failed"
	e2e_expect_service "$dev" core stopped
	e2e_expect_no_call "$dev" "/tmp/reboot"
	check_image "$dev" "$kind"
	if [ "$kind" = u-boot ]; then
		e2e_expect_text "$E2E_STDOUT" "warning: it will be a risk to update u-boot!"
		e2e_expect_text "$E2E_STDOUT" "please confirm (y/n):"
	fi
}
printf 'y\r' > "$E2E_TMP/yes" # raw mode: a carriage return ends the answer

# TFTP: the kernel first, with the reboot at the end.
DEV=$(debug_device)
e2e_run "$DEV" -- update -debug -tftp 127.0.0.1 uImage
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "Update success. System reboot now... function sleep(3)"
e2e_expect_call "$DEV" "/tmp/reboot"
e2e_expect_text "$(e2e_run_log "$DEV")" "loading cmd: tftp -g -r 'uImage' -l /tmp/uImage '127.0.0.1' -b 8192"
check_image "$DEV" uImage
rm "$(e2e_calls "$DEV")"
for kind in program activex u-boot config; do
	debug_run "$DEV" "$kind" -tftp 127.0.0.1
done

# FTP with a user and a password, which the run log never shows.
DEV=$(debug_device)
for kind in uImage:uImage program:program.img activex:activex.img u-boot:u-boot.bin config:; do
	name=${kind#*:}
	kind=${kind%%:*}
	debug_run "$DEV" "$kind" -ftp 127.0.0.1 -u simftp -p simpass
	if [ -n "$name" ]; then
		e2e_expect_text "$(e2e_run_log "$DEV")" \
			"loading cmd: ftpget -u 'simftp' -p '******' -- '127.0.0.1' /tmp/$name '$name'"
		cmp -s "$IMG/$name" "$(e2e_path "$DEV" "/tmp/$name")" || e2e_fail "/tmp/$name differs from the served file"
	fi
	e2e_expect_no_text "$(e2e_run_log "$DEV")" "simpass"
done
