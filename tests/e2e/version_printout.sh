#!/usr/bin/env bash
# The version printouts: "-version" lists what the device's readers find (version file, kernel
# entries, the BIOS tool's query, the driver's hardware type), "-innerversion" the inner version
# alone; every item that cannot be read shows its fall-back. Neither opens the run log nor reboots.
. "$(dirname "$0")/lib/e2e.bash" "$@"

# expect_stdout FORMAT [ARG...]: the run's standard output is exactly what printf makes of it.
expect_stdout() {
	local fmt=$1
	shift
	# shellcheck disable=SC2059
	printf -- "$fmt" "$@" > "$E2E_TMP/expected"
	cmp -s "$E2E_TMP/expected" "$E2E_STDOUT" ||
		e2e_fail "standard output differs: $(diff <(od -c "$E2E_TMP/expected") <(od -c "$E2E_STDOUT") | head -20)"
}

# --- the stand-in values of a fresh device
DEV=$(e2e_device)
mkdir -p "$(e2e_path "$DEV" /var/runtime/log)"
printf 'an earlier run\n' > "$(e2e_run_log "$DEV")"

e2e_run "$DEV" -- update -version
e2e_expect_status 0
expect_stdout '%s\n' \
	"open .dsp_version version file error" \
	"Current version: B0102P02" \
	"New version: V1.0.0.190307" \
	"Inerversion: NVRX86SIMSTD01-V1.0.0" \
	"Board type: SIM-NVR-X86" \
	"PCB type: A" \
	"u-boot version: U-Boot 2016.01-sim" \
	"Bios version: 5" \
	"Main Cpld version: 4" \
	"Back Cpld version: 2" \
	"Mcu version: 3" \
	"Dsp version: Unknown" \
	"Build date: 2019-03-07 18:30:12"
# The BIOS version came from the flash tool's query, cached without a line end; the PCB type from the
# driver's hardware-type request.
e2e_expect_eq "5" "$(cat "$(e2e_path "$DEV" /tmp/BiosVer)")" "/tmp/BiosVer"
e2e_expect_eq 1 "$(stat -c %s "$(e2e_path "$DEV" /tmp/BiosVer)")" "size of /tmp/BiosVer"
e2e_expect_call "$DEV" "h2offt -SC"
e2e_expect_call "$DEV" "DRV_SysCtl 0x1402"

e2e_run "$DEV" -- update -innerversion
e2e_expect_status 0
expect_stdout '%s\n' "open .dsp_version version file error" "Inerversion: NVRX86SIMSTD01-V1.0.0"
# The second printout takes the cached BIOS version: one query in all. The board id is no part of
# the printout, and neither printout opens the run log or calls anything else.
e2e_expect_eq 1 "$(grep -c '^h2offt' "$(e2e_calls "$DEV")")" "BIOS queries"
e2e_expect_eq 2 "$(grep -c '^DRV_SysCtl 0x1402$' "$(e2e_calls "$DEV")")" "hardware-type requests"
e2e_expect_eq 3 "$(wc -l < "$(e2e_calls "$DEV")")" "calls"
e2e_expect_eq "an earlier run" "$(cat "$(e2e_run_log "$DEV")")" "run log"
[ ! -e "$(e2e_path "$DEV" /tmp/memupdate)" ] || e2e_fail "a printout relocated itself"

# --- a device whose sources give little: no driver answer, missing or odd kernel entries, a DSP file
DEV=$(e2e_device --hwtype none --boardid none --pub B0201P01 --new V2.0 --inn LINE2-INN \
	--build "2020-11-05 07:08:09" --bios 9)
rm "$(e2e_path "$DEV" /proc/board_type)" "$(e2e_path "$DEV" /proc/mcu_version)"
printf '\n' > "$(e2e_path "$DEV" /proc/uboot_rev)"
printf 'abc\n' > "$(e2e_path "$DEV" /proc/maincpld_rev)"
printf 'NO_BACK_CPLD\n' > "$(e2e_path "$DEV" /proc/backcpld_rev)"
printf '7\n' > "$(e2e_path "$DEV" /proc/alarm_mcu_verison)"
printf 'DSP 2.1\n' > "$(e2e_path "$DEV" /tmp/.dsp_version)"

e2e_run "$DEV" -- update -version
e2e_expect_status 0
# The failed driver request leaves the PCB type at the character 0; a kernel entry holding only a line
# end gives the empty text; the back CPLD marked absent and the missing MCU leave their lines out; the
# DSP version keeps its line end.
expect_stdout 'Current version: B0201P01\nNew version: V2.0.201105\nInerversion: LINE2-INN\nBoard type: Unknown\nPCB type: \0\nu-boot version: \nBios version: 9\nMain Cpld version: abc\nMcu_alarm version: 7\nDsp version: DSP 2.1\n\nBuild date: 2020-11-05 07:08:09\n'
e2e_expect_call "$DEV" "DRV_SysCtl 0x1402"
e2e_expect_no_call "$DEV" "DRV_SysCtl 0x1401"
e2e_expect_no_text "$E2E_STDOUT" "DRV_API_Sys failed"

# --- the version file's second place, then none at all
rm "$(e2e_path "$DEV" /program/version)"
printf 'PUB: B0300P00\nNEW: V3.0\nINN: ALT-INN\nBUILD: 2021-01-02 03:04:05\n' > "$(e2e_path "$DEV" /.version)"
e2e_run "$DEV" -- update -version
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "Current version: B0300P00"
e2e_expect_text "$E2E_STDOUT" "New version: V3.0.210102"
e2e_expect_text "$E2E_STDOUT" "Inerversion: ALT-INN"
e2e_expect_text "$E2E_STDOUT" "Build date: 2021-01-02 03:04:05"

rm "$(e2e_path "$DEV" /.version)"
e2e_run "$DEV" -- update -innerversion
e2e_expect_status 0
expect_stdout '%s\n' "open version file error" "Inerversion: Unknown"
e2e_run "$DEV" -- update -version
e2e_expect_status 0
e2e_expect_eq "open version file error" "$(head -n 1 "$E2E_STDOUT")" "first line"
e2e_expect_text "$E2E_STDOUT" "Current version: Unknown"
e2e_expect_text "$E2E_STDOUT" "New version: Unknown.000000"
e2e_expect_text "$E2E_STDOUT" "Inerversion: Unknown"
e2e_expect_eq "Build date:  " "$(tail -n 1 "$E2E_STDOUT")" "last line"
