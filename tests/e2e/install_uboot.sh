#!/usr/bin/env bash
# The boot loader: the fresh run asks nothing and hands the step to the packaged updater, which
# warns and asks at the console; "y" and "yes" write it (the archive's own script installs it),
# "n" stops the update before anything is written and the device is rebooted; in boot mode "usb"
# the warning stands but no question is asked.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/install_checks.bash"

# The boot-loader entry is a tar archive whose script writes its image to the boot partition
# (larger than one sampled unit, so that the package holds it enciphered).
mkdir -p "$E2E_TMP/uboot"
head -c $((96 * 1024 + 7)) /dev/urandom > "$E2E_TMP/uboot/boot.img"
printf 'dd if=boot.img of=/dev/sda1 bs=4096\n' > "$E2E_TMP/uboot/grub_update.sh"
tar -C "$E2E_TMP/uboot" -cf "$E2E_TMP/u-boot.tar" boot.img grub_update.sh
e2e_pkg_build "$E2E_TMP/Program.bin" --set "entry 1.file=$E2E_TMP/u-boot.tar"

DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --servers none)
PKG=$(e2e_path "$DEV" /tmp/pkg/Program.bin)
mkdir -p "$(dirname "$PKG")"
BOOT=$(e2e_image "$DEV" 1)
BOOT_SIZE=$(stat -c %s "$BOOT")
RELAUNCH="chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/pkg/' uboot  -w -loop"
WARNING="warning: it will be a risk to update u-boot!"
QUESTION="please confirm (y/n):"

# uboot_run ANSWER: a fresh run for the boot loader with ANSWER typed at the console (none: no input),
# on a blank boot partition.
uboot_run() {
	truncate -s 0 "$BOOT" && truncate -s "$BOOT_SIZE" "$BOOT"
	cp "$E2E_TMP/Program.bin" "$PKG"
	: > "$(e2e_calls "$DEV")"
	printf '%s' "$1" > "$E2E_TMP/answer"
	e2e_run "$DEV" --stdin "$E2E_TMP/answer" -- update -local /tmp/pkg u-boot -wait
	LOG=$(e2e_run_log "$DEV")
	e2e_expect_text "$LOG" "Launch update cmd ($RELAUNCH)"
	e2e_expect_text "$E2E_STDOUT" "$WARNING"
	# The warning comes from the packaged updater alone: the fresh run neither warns nor asks.
	e2e_expect_eq 1 "$(grep -o "$WARNING" "$LOG" | wc -l)" "warnings in the run log"
}

expect_written() {
	e2e_expect_status 0
	e2e_expect_raw "$DEV" 1 "$E2E_TMP/uboot/boot.img"
	e2e_expect_text "$LOG" "loading u-boot.bin...."
	e2e_expect_text "$E2E_STDOUT" "update uboot success!"
	e2e_expect_no_call "$DEV" "(/tmp/)?reboot"
}

for answer in $'y\r' $'yes\r'; do
	uboot_run "$answer"
	e2e_expect_text "$E2E_STDOUT" "please make sure the device will not be powered off or rebooted while updating!"
	e2e_expect_text "$E2E_STDOUT" "$QUESTION"
	expect_written
done

# Refused: the packaged updater stops before it writes, and its status ends the run as a failure.
uboot_run $'n\r'
e2e_expect_status 255
e2e_expect_text "$E2E_STDOUT" "$QUESTION"
e2e_expect_text "$LOG" "user quit updating u-boot.bin!"
e2e_expect_text "$LOG" "Launch update cmd ($RELAUNCH) failed"
e2e_expect_text "$LOG" "update Uboot.bin failed! ulRet=255"
e2e_expect_text "$E2E_STDOUT" "Update failed. System reboot soon..."
e2e_expect_no_text "$LOG" "loading u-boot.bin...."
e2e_expect_blank "$DEV" 1 "$BOOT_SIZE"
e2e_expect_eq 101 "$(cat "$(e2e_path "$DEV" /tmp/update_rate.log)")" "progress file"
e2e_expect_call "$DEV" "/tmp/reboot"

# Boot mode "usb": warned, not asked, written without any input.
echo usb > "$(e2e_path "$DEV" /proc/boot_mode)"
uboot_run ""
e2e_expect_no_text "$E2E_STDOUT" "$QUESTION"
expect_written
