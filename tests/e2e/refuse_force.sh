#!/usr/bin/env bash
# A damaged package (one body byte inverted after signing: CRC and fold digest both fail) under
# -force: the CRC is not compared on the fresh run's relaunch road, in stage 1 or in the relaunched
# updater's own -loop run, so the signature check refuses it with -12 (exit status 244); no packaged
# updater is unpacked or run and nothing is written. The -check run compares the CRC under -force too
# (-9, 247). The devices run side by side.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"
. "$(dirname "$0")/lib/fault.bash"
. "$(dirname "$0")/lib/refuse.bash"

refuse_marking_updater "$E2E_TMP/marking.updater"
e2e_pkg_build "$E2E_TMP/damaged.bin" --set "entry 8.file=$E2E_TMP/marking.updater" --flip-byte 20000
e2e_expect_eq "crc=bad signature=bad " \
	"$("$E2E_MKPACKAGE" verify "$E2E_TMP/damaged.bin" -p "$E2E_PKG_PUB" | grep -E '^(crc|signature)=' | tr '\n' ' ')" \
	"damaged package"

declare -A DEVS PRINTS
for row in fresh_tftp fresh_local stage1 loop check; do
	refuse_device "$row" "$E2E_TMP/damaged.bin"
done

refuse_run_bg "${DEVS[fresh_tftp]}" -- update -tftp 127.0.0.1 all -force
refuse_run_bg "${DEVS[fresh_local]}" -- update -local /mnt/pkg all -force -wait
refuse_run_bg "${DEVS[stage1]}" -- update -local /mnt/pkg all -force -wait now
refuse_run_bg "${DEVS[loop]}" -- update -local /mnt/pkg all -loop -force
refuse_run_bg "${DEVS[check]}" -- update -local /mnt/pkg all -check -force
refuse_wait

for row in fresh_tftp fresh_local stage1 loop; do
	refuse_expect_refused "$row" 244 "update check digital signature failed."
	e2e_expect_no_text "$E2E_STDOUT" "update check crc failed."
done
for row in fresh_tftp fresh_local; do
	e2e_expect_text "${DEVS[$row]}/out/stdout" "update failed! please try again!, ulRet=-12"
	e2e_expect_text "${DEVS[$row]}/out/stdout" "Update failed. System reboot soon..."
done
for row in fresh_tftp fresh_local loop; do
	e2e_expect_text "$(e2e_run_log "${DEVS[$row]}")" "Head DigSig is not equal to DigSigResult!"
	e2e_expect_no_text "$(e2e_run_log "${DEVS[$row]}")" "Read head crc:"
done
refuse_use "${DEVS[stage1]}"
e2e_expect_no_text "$E2E_STDOUT" "reboot"
e2e_expect_service "${DEVS[stage1]}" core running

refuse_expect_refused check 247 "update check crc failed." "load or update failed!,err is -9"
e2e_expect_no_text "$E2E_STDOUT" "update check digital signature failed."
