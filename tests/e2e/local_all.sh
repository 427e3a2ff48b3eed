#!/usr/bin/env bash
# A fresh run for "all" from a local folder, through the packaged updater to the last image and the
# reboot request:
# - an enciphered package on a USB stick (an ext4 partition, not in RAM): the run works on its own
#   copy in /tmp/Program.bin and the stick's file stays as the user put it there; the history log,
#   full with 10 records, is cut and still holds 10, the newest last;
# - a plain package in a folder in RAM: nothing is deciphered, the package is used where it lies.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/install_checks.bash"

RECORD=/var/runtime/log/update_record.log
RELAUNCH_TMP="chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/' all  -w -loop"

# --- Enciphered package on a USB stick ---------------------------------------------------------
e2e_pkg_build "$E2E_TMP/enc.bin"
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --size 5=64 --servers none)
mkdir -p "$(e2e_path "$DEV" /tmp/src)"
cp "$E2E_TMP/enc.bin" "$(e2e_path "$DEV" /tmp/src/Program.bin)"
for i in 01 02 03 04 05 06 07 08 09 10; do
	printf 'Previous Verion: OLD-%s\nUpgraded Verion: NEW-%s\nMon Jan  1 00:00:%s UTC 2024\n' "$i" "$i" "$i"
done > "$(e2e_path "$DEV" $RECORD)"

e2e_sh "$DEV" '
	mkfs.ext4 -q -F /dev/sda5 && mkdir -p /mnt/usb && mount -t ext4 /dev/sda5 /mnt/usb &&
		mv /tmp/src/Program.bin /mnt/usb/ || exit 99
	update -local /mnt/usb all; s=$?
	umount /mnt/usb; exit $s'
e2e_expect_status 0
LOG=$(e2e_run_log "$DEV")
e2e_expect_text "$LOG" "Start update process: update -local /mnt/usb all "
# The stick's package lies outside RAM: it is copied to /tmp first, and the packaged updater is
# started on the copy.
e2e_expect_text "$E2E_STDOUT" "copy /mnt/usb/Program.bin to /tmp/Program.bin"
e2e_expect_text "$LOG" "Launch update cmd ($RELAUNCH_TMP)"
e2e_expect_text "$LOG" "Start update process: update -local /tmp/ all -w -loop "
e2e_expect_text "$LOG" "open file:/tmp//Program.bin"
e2e_expect_text "$LOG" "To decrypt -f program.img"
e2e_expect_no_text "$LOG" "Launch update cmd ($RELAUNCH_TMP) failed"
e2e_expect_text "$E2E_STDOUT" "update all success!"
e2e_expect_text "$E2E_STDOUT" "Update success. System reboot now... function sleep(3)"
e2e_expect_text "$LOG" "update done!"
e2e_expect_all_images "$DEV"
e2e_expect_eq 100 "$(cat "$(e2e_path "$DEV" /tmp/update_rate.log)")" "progress file"
e2e_expect_call "$DEV" "/tmp/reboot"
# The services are stopped once per process: by the fresh run and by the packaged updater.
e2e_expect_calls "$DEV" 2 "killall -9 core daemon httpd"
e2e_expect_calls "$DEV" 2 "pg_ctl stop -D /var/fs_disk/database -m fast"
for s in core daemon httpd postgres; do e2e_expect_service "$DEV" "$s" stopped; done
# The user's file on the stick is the package as it was put there; the copy in /tmp was deciphered.
e2e_ext4_cat "$(e2e_image "$DEV" 5)" /Program.bin > "$E2E_TMP/usb.bin"
cmp -s "$E2E_TMP/enc.bin" "$E2E_TMP/usb.bin" || e2e_fail "the package on the stick has changed"
! cmp -s "$E2E_TMP/enc.bin" "$(e2e_path "$DEV" /tmp/Program.bin)" || e2e_fail "the copy in /tmp was not deciphered"
# History: the full log lost its oldest record and got the new one at its end.
H=$(e2e_path "$DEV" $RECORD)
e2e_expect_eq 10 "$(e2e_records "$H")" "history records"
e2e_expect_eq 30 "$(wc -l < "$H")" "history lines"
e2e_expect_eq "Previous Verion: OLD-02" "$(head -n 1 "$H")" "oldest history line"
e2e_expect_eq "Previous Verion: NVRX86SIMSTD01-V1.0.0|Upgraded Verion: NVRX86SIMSTD01-V1.0.1" \
	"$(tail -n 3 "$H" | head -n 2 | paste -sd '|')" "newest history record"
tail -n 1 "$H" | grep -qE '[0-9]{2}:[0-9]{2}:[0-9]{2}' || e2e_fail "the newest record has no date line"

# --- Plain package in a folder in RAM ----------------------------------------------------------
e2e_pkg_build "$E2E_TMP/plain.bin" --set package.encrypt=
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --servers none)
mkdir -p "$(e2e_path "$DEV" /tmp/pkg)"
cp "$E2E_TMP/plain.bin" "$(e2e_path "$DEV" /tmp/pkg/Program.bin)"

e2e_run "$DEV" -- update -local /tmp/pkg all
e2e_expect_status 0
LOG=$(e2e_run_log "$DEV")
# In RAM the package is used where it lies: no copy, the packaged updater is started on the folder.
e2e_expect_no_text "$E2E_STDOUT" "copy /tmp/pkg/Program.bin"
e2e_expect_text "$LOG" "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/pkg/' all  -w -loop)"
e2e_expect_text "$LOG" "Start update process: update -local /tmp/pkg/ all -w -loop "
e2e_expect_no_text "$LOG" "To decrypt"
e2e_expect_no_text "$E2E_STDOUT" "dec completed"
e2e_expect_text "$E2E_STDOUT" "update all success!"
e2e_expect_text "$E2E_STDOUT" "Update success. System reboot now... function sleep(3)"
e2e_expect_all_images "$DEV"
cmp -s "$E2E_TMP/plain.bin" "$(e2e_path "$DEV" /tmp/pkg/Program.bin)" || e2e_fail "the plain package has changed"
e2e_expect_eq 100 "$(cat "$(e2e_path "$DEV" /tmp/update_rate.log)")" "progress file"
e2e_expect_call "$DEV" "/tmp/reboot"
H=$(e2e_path "$DEV" $RECORD)
e2e_expect_eq 1 "$(e2e_records "$H")" "history records"
e2e_expect_eq "Previous Verion: NVRX86SIMSTD01-V1.0.0|Upgraded Verion: NVRX86SIMSTD01-V1.0.1" \
	"$(head -n 2 "$H" | paste -sd '|')" "history record"
