#!/usr/bin/env bash
# The signature block's bytes after the signature (with the cases' 1024-bit key: bytes 1,664 to
# 2,047) are read by neither digest: a package with one of them changed keeps its CRC, its fold and
# its binding digest. It is refused all the same, like a binding signature that does not match, on
# every road that verifies: the -check run, the per-run driver of a fresh run (its relaunch road, and
# its own installation road for a package without an updater, for "all" and for one image), the
# relaunched updater's own -loop run and stage 1, forced or not. Nothing is written, no packaged
# updater is unpacked or run. The devices run side by side.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"
. "$(dirname "$0")/lib/fault.bash"
. "$(dirname "$0")/lib/refuse.bash"

refuse_marking_updater "$E2E_TMP/marking.updater"
for ofs in 1664 1800 2040 2047; do
	e2e_pkg_build "$E2E_TMP/at$ofs.bin" --set "entry 8.file=$E2E_TMP/marking.updater" --flip-byte "$ofs"
done
e2e_pkg_build "$E2E_TMP/own2047.bin" --set "entry 8.file=" --flip-byte 2047

# Only the zero rule sees the change: CRC and both signatures hold as signatures.
for pkg in at1664 at1800 at2040 at2047 own2047; do
	e2e_expect_eq "crc=ok signature=ok binding=bad " \
		"$("$E2E_MKPACKAGE" verify "$E2E_TMP/$pkg.bin" -p "$E2E_PKG_PUB" | grep -E '^(crc|signature|binding)=' |
			tr '\n' ' ')" "$pkg"
done

declare -A DEVS PRINTS
for row in check:at1800 fresh:at2040 fresh_force:at1664 fresh_program:at1800 fresh_own:own2047 loop:at1664 \
	loop_force:at2040 stage1:at2047 stage1_force:at1800; do
	refuse_device "${row%%:*}" "$E2E_TMP/${row#*:}.bin"
done

refuse_run_bg "${DEVS[check]}" -- update -local /mnt/pkg all -check
refuse_run_bg "${DEVS[fresh]}" -- update -tftp 127.0.0.1 all
refuse_run_bg "${DEVS[fresh_force]}" -- update -tftp 127.0.0.1 all -force
refuse_run_bg "${DEVS[fresh_program]}" -- update -tftp 127.0.0.1 program
refuse_run_bg "${DEVS[fresh_own]}" -- update -tftp 127.0.0.1 all
refuse_run_bg "${DEVS[loop]}" -- update -local /mnt/pkg all -loop
refuse_run_bg "${DEVS[loop_force]}" -- update -local /mnt/pkg all -loop -force
refuse_run_bg "${DEVS[stage1]}" -- update -local /mnt/pkg all -wait now
refuse_run_bg "${DEVS[stage1_force]}" -- update -local /mnt/pkg all -force -wait now
refuse_wait

# expect ROW TEXT...: the run of ROW was refused with -12 by the binding check (its CRC held), after
# the texts; it launched, unpacked and ran no packaged updater and wrote nothing.
expect() {
	local row=$1
	shift
	refuse_expect_refused "$row" 244 "binding signature does not match" "update check digital signature failed." "$@"
	e2e_expect_no_text "$E2E_STDOUT" "update check crc failed."
}

expect check "load or update failed!,err is -12"
e2e_expect_no_text "$E2E_STDOUT" "reboot"
e2e_expect_service "${DEVS[check]}" core running
for row in fresh fresh_force fresh_program fresh_own; do
	expect "$row" "update failed! please try again!, ulRet=-12" "Update failed. System reboot soon..."
done
e2e_expect_text "${DEVS[fresh_program]}/out/stdout" "update Program.bin failed! ulRet=-12"
for row in loop loop_force; do
	expect "$row" "Update failed. System reboot soon..."
done
# The fold held on the driver's roads; only the zero rule refused.
for row in fresh fresh_force fresh_program fresh_own loop loop_force; do
	e2e_expect_text "$(e2e_run_log "${DEVS[$row]}")" "Head DigSig is equal to DigSigResult!"
	e2e_expect_text "$(e2e_run_log "${DEVS[$row]}")" "binding signature does not match"
done
for row in stage1 stage1_force; do
	expect "$row"
	e2e_expect_no_text "$E2E_STDOUT" "reboot"
	e2e_expect_service "${DEVS[$row]}" core running
done
