#!/usr/bin/env bash
# A write-protected partition (the activex partition made read-only inside the device): its writer
# tries 10 times, 1 second apart, and gives up with "ssd write final failed."; the run fails and
# reboots the device. The protection goes with the device: at the next boot the partition takes the
# same image.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/install_checks.bash"

e2e_pkg_build "$E2E_TMP/Program.bin" --set "entry 8.file="
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --servers none)
PKG=$(e2e_path "$DEV" /tmp/pkg/Program.bin)
mkdir -p "$(dirname "$PKG")"
e2e_pkg_body 5 "$E2E_TMP/body.activex"

cp "$E2E_TMP/Program.bin" "$PKG"
e2e_sh "$DEV" 'blockdev --setro /dev/sda6 && blockdev --getro /dev/sda6 || exit 99
	update -local /tmp/pkg activex -wait'
e2e_expect_status 255
LOG=$(e2e_run_log "$DEV")
e2e_expect_eq "0 1 2 3 4 5 6 7 8 9" \
	"$(grep -o ' ssd write failed\[[0-9]*\]\.' "$E2E_STDOUT" | tr -dc '0-9\n' | paste -sd ' ')" "failed tries shown"
e2e_expect_text "$E2E_STDOUT" "ssd write final failed."
e2e_expect_text "$LOG" "update active failed."
e2e_expect_text "$LOG" "update Activex.bin failed! ulRet=-1"
e2e_expect_text "$E2E_STDOUT" "Update failed. System reboot soon..."
e2e_expect_call "$DEV" "/tmp/reboot"
e2e_expect_eq 101 "$(cat "$(e2e_path "$DEV" /tmp/update_rate.log)")" "progress file"
e2e_expect_blank "$DEV" 6
# The loop device that served the partition is writable again on this machine.
LOOP=$(awk '$1 ~ /sda6[.]img$/ { print $4 }' "$DEV/loops")
e2e_expect_eq 0 "$(cat "/sys/block/${LOOP#/dev/}/ro")" "read-only flag of $LOOP"

cp "$E2E_TMP/Program.bin" "$PKG"
e2e_run "$DEV" -- update -local /tmp/pkg activex -wait
e2e_expect_status 0
e2e_expect_no_text "$E2E_STDOUT" "ssd write failed"
e2e_expect_raw "$DEV" 6 "$E2E_TMP/body.activex"
