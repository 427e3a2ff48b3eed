#!/usr/bin/env bash
# The device's own tools (BIOS flash, manufacturing-data loader, logo writer)
# answer the command lines the tool runs, record what they were given, and
# fail or dawdle when a test asks them to.
. "$(dirname "$0")/lib/e2e.bash" "$@"

DEV=$(e2e_device --servers none --bios 6)
printf 'SIMBIOS 7\nbios payload\n' > "$(e2e_path "$DEV" /tmp/bios.bin)"
printf 'no version here\n' > "$(e2e_path "$DEV" /tmp/plain.bin)"

# Version queries and a flash, as the BIOS update runs them.
e2e_sh "$DEV" '
	h2offt -SC 2>/dev/NULL | grep -i version | awk '"'"'{printf $5}'"'"' > /tmp/BiosVer
	h2offt /tmp/bios.bin  -SB | grep -i version | awk '"'"'{printf $5}'"'"' > /tmp/BiosVerNew
	h2offt /tmp/plain.bin  -SB | grep -i version | awk '"'"'{printf $5}'"'"' > /tmp/BiosVerPlain
	h2offt /tmp/bios.bin  -ALL  -N  > /tmp/bios_update.txt
	cat /tmp/bios_update.txt | grep '"'"'(100%)'"'"' > /tmp/update_result
	h2offt -SC | grep -i version | awk '"'"'{printf $5}'"'"' > /tmp/BiosVerAfter
'
e2e_expect_status 0
e2e_expect_eq 6 "$(cat "$(e2e_path "$DEV" /tmp/BiosVer)")" "installed BIOS version"
e2e_expect_eq 7 "$(cat "$(e2e_path "$DEV" /tmp/BiosVerNew)")" "image BIOS version"
e2e_expect_eq "" "$(cat "$(e2e_path "$DEV" /tmp/BiosVerPlain)")" "version of an image without one"
e2e_expect_grep "$(e2e_path "$DEV" /tmp/update_result)" '^.{0,62}\(100%\)$'
e2e_expect_eq 7 "$(cat "$(e2e_path "$DEV" /tmp/BiosVerAfter)")" "BIOS version after the flash"
e2e_expect_call "$DEV" "h2offt -SC"
e2e_expect_call "$DEV" "h2offt /tmp/bios.bin -SB"
e2e_expect_call "$DEV" "h2offt /tmp/bios.bin -ALL -N"
e2e_expect_grep "$(e2e_path "$DEV" /var/sim/bios/history)" '^1 7 [0-9a-f]{32} /tmp/bios.bin$'
cmp -s "$(e2e_path "$DEV" /var/sim/bios/last.bin)" "$(e2e_path "$DEV" /tmp/bios.bin)" || e2e_fail "flashed image not recorded"

# Staged flash failures: one flash that stops short, then a flash that
# completes but leaves the old version; a slow flash takes its time.
echo 1 > "$(e2e_path "$DEV" /etc/sim/h2offt.fail)"
e2e_sh "$DEV" '
	echo 6 > /etc/sim/bios_version
	for mode in x stale; do
		[ $mode = x ] || echo $mode > /etc/sim/h2offt.mode
		h2offt /tmp/bios.bin  -ALL  -N  > /tmp/bios_update.txt
		echo "$mode: $(grep -c "(100%)" /tmp/bios_update.txt) $(cat /etc/sim/bios_version)"
	done
	echo 1 > /etc/sim/h2offt.delay; rm /etc/sim/h2offt.mode
	t0=$(date +%s); h2offt /tmp/bios.bin  -ALL  -N >/dev/null; t1=$(date +%s)
	echo "slow: $((t1 - t0)) $(cat /etc/sim/bios_version)"
'
e2e_expect_text "$E2E_STDOUT" "x: 0 6"
e2e_expect_text "$E2E_STDOUT" "stale: 1 6"
e2e_expect_grep "$E2E_STDOUT" '^slow: [12] 7$'

# The loaders record what they load; a failure is an exit status.
mkdir -p "$(e2e_path "$DEV" /tmp/oem)"
printf 'MAC_ADDRESS:aa\n' > "$(e2e_path "$DEV" /tmp/oem/manuinfoTmp.txt)"
printf 'res' > "$(e2e_path "$DEV" /tmp/res_compress.tar.gz)"
e2e_sh "$DEV" '
	loadtools /tmp/oem/manuinfoTmp.txt ManuInfo; echo "manu: $?"
	flash_tool w /tmp/res_compress.tar.gz; echo "flash: $?"
	echo 3 > /etc/sim/loadtools.exit
	loadtools /tmp/cfginfo.txt CfgInfo; echo "missing: $?"
	echo "x" > /tmp/cfginfo.txt; loadtools /tmp/cfginfo.txt CfgInfo; echo "failing: $?"
	/usr/bin/flash_tool w /tmp/nothing.gz; echo "flash missing: $?"
'
e2e_expect_text "$E2E_STDOUT" "manu: 0"
e2e_expect_text "$E2E_STDOUT" "flash: 0"
e2e_expect_text "$E2E_STDOUT" "missing: 1"
e2e_expect_text "$E2E_STDOUT" "failing: 3"
e2e_expect_text "$E2E_STDOUT" "flash missing: 1"
e2e_expect_eq "MAC_ADDRESS:aa" "$(cat "$(e2e_path "$DEV" /var/sim/loadtools/ManuInfo)")" "loaded manufacturing data"
e2e_expect_eq res "$(cat "$(e2e_path "$DEV" /var/sim/flash/res_compress.tar.gz)")" "written resources"
e2e_expect_call "$DEV" "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo"
e2e_expect_call "$DEV" "flash_tool w /tmp/res_compress.tar.gz"
e2e_expect_call "$DEV" "loadtools /tmp/cfginfo.txt CfgInfo"
[ ! -e "$(e2e_path "$DEV" /var/sim/loadtools/CfgInfo)" ] || e2e_fail "a failed load was recorded as loaded"
