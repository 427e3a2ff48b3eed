#!/usr/bin/env bash
# A package without a packaged updater is installed by the fresh run itself, from its RAM copy
# /tmp/memupdate, in one process that stops the services once. A partition that cannot take its
# image (an activex image larger than its 1 MiB partition) is refused before it is touched: the run
# fails and reboots the device, the partition keeps its old image.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/install_checks.bash"

e2e_pkg_build "$E2E_TMP/self.bin" --set "entry 8.file="
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --servers none --size 5=64 --size 6=1)
PKG=$(e2e_path "$DEV" /tmp/pkg/Program.bin)
mkdir -p "$(dirname "$PKG")"

# --- No packaged updater: the fresh run installs ----------------------------------------------
cp "$E2E_TMP/self.bin" "$PKG"
# Seen while the run is held at its service stop, which comes after the relocation.
echo 1 > "$(e2e_path "$DEV" /etc/sim/pg_ctl.hold)"
e2e_sh "$DEV" '
	. /usr/lib/sim/standin.sh
	update -local /tmp/pkg all -wait & pid=$!
	sim_wait_held pg_ctl 1 || exit 90
	readlink /.procfs/$pid/exe > /tmp/exe.seen
	tr "\0" " " < /.procfs/$pid/cmdline > /tmp/cmdline.seen
	sim_release pg_ctl 1
	wait $pid'
rm "$(e2e_path "$DEV" /etc/sim/pg_ctl.hold)"
e2e_expect_status 0
# The process has become its RAM copy, started with the same arguments.
e2e_expect_eq /tmp/memupdate "$(cat "$(e2e_path "$DEV" /tmp/exe.seen)")" "executable of the running update"
e2e_expect_eq "update -local /tmp/pkg all -wait " "$(cat "$(e2e_path "$DEV" /tmp/cmdline.seen)")" "its arguments"
cmp -s "$E2E_UPDATE" "$(e2e_path "$DEV" /tmp/memupdate)" || e2e_fail "/tmp/memupdate is not the tool"
# The applets run from /tmp/busybox, a copy of the running executable.
cmp -s "$E2E_UPDATE" "$(e2e_path "$DEV" /tmp/busybox)" || e2e_fail "/tmp/busybox is not the tool"
LOG=$(e2e_run_log "$DEV")
e2e_expect_eq 1 "$(grep -c "Start update process: " "$LOG")" "start lines in the run log"
e2e_expect_no_text "$LOG" "replace update"
e2e_expect_no_text "$LOG" "Launch update cmd"
e2e_expect_text "$LOG" "To decrypt -f program.img"
e2e_expect_text "$LOG" "######## update /dev/sda6 success !!!!!!!"
e2e_expect_text "$LOG" "update done!"
# A fresh run prints no per-image report and writes no history record.
e2e_expect_no_text "$E2E_STDOUT" "update all success!"
[ ! -e "$(e2e_path "$DEV" /var/runtime/log/update_record.log)" ] || e2e_fail "a fresh run wrote a history record"
e2e_expect_all_images "$DEV"
e2e_expect_stopped_once "$DEV"
e2e_expect_eq 100 "$(cat "$(e2e_path "$DEV" /tmp/update_rate.log)")" "progress file"
e2e_expect_no_call "$DEV" "(/tmp/)?reboot"

# --- The same from a USB stick: the run installs from its own copy in /tmp ----------------------
# With no packaged updater to hand it to, the fresh run deciphers the package itself: never the
# user's file on the stick.
mkdir -p "$(e2e_path "$DEV" /tmp/src)"
cp "$E2E_TMP/self.bin" "$(e2e_path "$DEV" /tmp/src/Program.bin)"
e2e_wipe_images "$DEV"
: > "$(e2e_calls "$DEV")"
e2e_sh "$DEV" '
	mkfs.ext4 -q -F /dev/sda5 && mkdir -p /mnt/usb && mount -t ext4 /dev/sda5 /mnt/usb &&
		mv /tmp/src/Program.bin /mnt/usb/ || exit 99
	update -local /mnt/usb all -wait; s=$?
	umount /mnt/usb; exit $s'
e2e_expect_status 0
LOG=$(e2e_run_log "$DEV")
e2e_expect_text "$E2E_STDOUT" "copy /mnt/usb/Program.bin to /tmp/Program.bin"
e2e_expect_no_text "$LOG" "Launch update cmd"
e2e_expect_text "$E2E_STDOUT" "File /tmp/Program.bin dec completed."
e2e_expect_no_text "$E2E_STDOUT" "File /mnt/usb"
e2e_expect_text "$LOG" "update done!"
e2e_expect_all_images "$DEV"
e2e_ext4_cat "$(e2e_image "$DEV" 5)" /Program.bin > "$E2E_TMP/usb.bin"
cmp -s "$E2E_TMP/self.bin" "$E2E_TMP/usb.bin" || e2e_fail "the package on the stick has changed"
e2e_expect_stopped_once "$DEV"

# --- An image larger than its partition ----------------------------------------------------------
e2e_pkg_body 5 "$E2E_TMP/body.activex"
head -c $((2 * 1024 * 1024)) /dev/urandom > "$E2E_TMP/activex.big"
e2e_pkg_build "$E2E_TMP/big.bin" --set "entry 8.file=" --set "entry 5.file=$E2E_TMP/activex.big"
cp "$E2E_TMP/big.bin" "$PKG"
: > "$(e2e_calls "$DEV")"
e2e_run "$DEV" -- update -local /tmp/pkg all -wait
e2e_expect_status 255
LOG=$(e2e_run_log "$DEV")
e2e_expect_text "$E2E_STDOUT" \
	"image of $((2 * 1024 * 1024)) bytes does not fit /dev/sda6, which takes $((1024 * 1024)) bytes: partition not touched"
e2e_expect_no_text "$E2E_STDOUT" "ssd write failed"
e2e_expect_text "$LOG" "update active failed."
e2e_expect_text "$LOG" "update All.bin failed! ulRet=-1"
e2e_expect_text "$LOG" "update failed! please try again!, ulRet=-1"
e2e_expect_no_text "$LOG" "######## update /dev/sda6 success !!!!!!!"
e2e_expect_text "$E2E_STDOUT" "Update failed. System reboot soon..."
e2e_expect_call "$DEV" "/tmp/reboot"
e2e_expect_eq 101 "$(cat "$(e2e_path "$DEV" /tmp/update_rate.log)")" "progress file"
# The images before it stay written; the refused partition keeps the image it held.
e2e_expect_kernel "$DEV"
e2e_expect_raw "$DEV" 8 "$E2E_TMP/body.program"
e2e_expect_raw "$DEV" 6 "$E2E_TMP/body.activex"
e2e_expect_stopped_once "$DEV"
