#!/usr/bin/env bash
# Packages forged from a genuinely signed one, without the key: two identical chunks inserted at a
# chunk boundary (the packaged updater's entry then starts in a shell script of the inserted chunk;
# CRC restored, fold digest unchanged, so the fold signature still holds), and two chunks swapped.
# Each is refused by the binding signature on every road that verifies (fresh relaunch, -check,
# stage 1, the packaged updater's own -loop run), forced or not: nothing written, nothing unpacked,
# the inserted script never run. A package with the fold signature only, and one whose binding
# signature holds but whose fold signature does not, are refused as well. The devices run side by side.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/refuse.bash"

FORGE=$E2E_TOOLS/e2e_forge
[ -x "$FORGE" ] || e2e_fail "no $FORGE (cmake --build build)"

e2e_pkg_key
e2e_pkg_build "$E2E_TMP/genuine.bin"
"$FORGE" insert "$E2E_TMP/genuine.bin" "$E2E_TMP/inserted.bin" 8 >/dev/null
"$FORGE" swap "$E2E_TMP/genuine.bin" "$E2E_TMP/swapped.bin" >/dev/null
e2e_pkg_build "$E2E_TMP/fold_only.bin" --no-binding
e2e_pkg_build "$E2E_TMP/fold_bad.bin" --wrong-digest

# The forgery is one the fold cannot see: CRC and fold signature hold, only the binding signature fails.
verify_line() { "$E2E_MKPACKAGE" verify "$1" -p "$E2E_PKG_PUB" | grep -E '^(crc|signature|binding)=' | tr '\n' ' '; }
e2e_expect_eq "crc=ok signature=ok binding=bad " "$(verify_line "$E2E_TMP/inserted.bin")" "inserted pair"
e2e_expect_eq "crc=bad signature=ok binding=bad " "$(verify_line "$E2E_TMP/swapped.bin")" "swapped chunks"
e2e_expect_eq "crc=ok signature=ok binding=missing " "$(verify_line "$E2E_TMP/fold_only.bin")" "fold only"
e2e_expect_eq "crc=ok signature=bad binding=ok " "$(verify_line "$E2E_TMP/fold_bad.bin")" "fold bad"

declare -A DEVS PRINTS

# device ROW PACKAGE: a device for ROW serving $E2E_TMP/PACKAGE.bin by TFTP and holding it in /mnt/pkg.
device() { refuse_device "$1" "$E2E_TMP/$2.bin"; }

device fresh inserted
device fresh_force inserted
device check inserted
device stage1 inserted
device loop inserted
device swap_loop_force swapped
device swap_fresh_force swapped
device fold_only_check fold_only
device fold_only_stage1 fold_only
device fold_bad_check fold_bad

refuse_run_bg "${DEVS[fresh]}" -- update -tftp 127.0.0.1 all
refuse_run_bg "${DEVS[fresh_force]}" -- update -tftp 127.0.0.1 all -force
refuse_run_bg "${DEVS[check]}" -- update -local /mnt/pkg all -check
refuse_run_bg "${DEVS[stage1]}" -- update -local /mnt/pkg all -wait now
refuse_run_bg "${DEVS[loop]}" -- update -local /mnt/pkg all -loop
refuse_run_bg "${DEVS[swap_loop_force]}" -- update -local /mnt/pkg all -loop -force
refuse_run_bg "${DEVS[swap_fresh_force]}" -- update -tftp 127.0.0.1 all -force
refuse_run_bg "${DEVS[fold_only_check]}" -- update -local /mnt/pkg all -check
refuse_run_bg "${DEVS[fold_only_stage1]}" -- update -local /mnt/pkg all -wait now
refuse_run_bg "${DEVS[fold_bad_check]}" -- update -local /mnt/pkg all -check
refuse_wait

# expect ROW STATUS TEXT...: the run of ROW ended with STATUS after the texts (on the console), wrote
# no partition, unpacked no packaged updater, never ran the inserted script.
expect() {
	refuse_expect_refused "$@"
	[ ! -e "$(e2e_path "${DEVS[$1]}" /tmp/forged.ran)" ] || e2e_fail "$1: the inserted script ran"
}

# The inserted pair, on every road, forced or not.
for row in fresh fresh_force loop; do
	expect "$row" 244 "binding signature does not match" "update check digital signature failed." \
		"Update failed. System reboot soon..."
	e2e_expect_text "$(e2e_run_log "${DEVS[$row]}")" "Head DigSig is equal to DigSigResult!"
	e2e_expect_text "$(e2e_run_log "${DEVS[$row]}")" "binding signature does not match"
done
e2e_expect_text "${DEVS[fresh]}/out/stdout" "update failed! please try again!, ulRet=-12"
expect check 244 "binding signature does not match" "update check digital signature failed." \
	"load or update failed!,err is -12"
e2e_expect_no_text "$E2E_STDOUT" "reboot"
expect stage1 244 "binding signature does not match" "update check digital signature failed."
e2e_expect_no_text "$E2E_STDOUT" "reboot"

# Two chunks swapped: under -force neither the packaged updater's own run nor the fresh run compares
# the CRC, and the binding signature refuses before the packaged updater could run.
for row in swap_loop_force swap_fresh_force; do
	expect "$row" 244 "binding signature does not match" "update check digital signature failed."
	e2e_expect_no_text "$E2E_STDOUT" "update check crc failed."
done

# The fold signature alone is not enough; nor is a binding signature beside a fold that does not hold.
expect fold_only_check 244 "binding signature missing" "update check digital signature failed." \
	"load or update failed!,err is -12"
e2e_expect_text "$(e2e_run_log "${DEVS[fold_only_check]}")" "binding signature missing"
expect fold_only_stage1 244 "binding signature missing" "update check digital signature failed."
expect fold_bad_check 244 "update check digital signature failed." "load or update failed!,err is -12"
e2e_expect_text "$(e2e_run_log "${DEVS[fold_bad_check]}")" "Head DigSig is not equal to DigSigResult!"
e2e_expect_no_text "$(e2e_run_log "${DEVS[fold_bad_check]}")" "binding signature"

# Refused before the services stopped on the -check road and in stage 1.
for row in check stage1 fold_only_check fold_only_stage1 fold_bad_check; do
	e2e_expect_service "${DEVS[$row]}" core running
done
