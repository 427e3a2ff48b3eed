#!/usr/bin/env bash
# The BIOS image a package carries for each board: on the model family RCX740-32/64/128 with all
# three BIOS entries present, hardware type A with board identity 1 takes entry 11, B entry 12 and
# C entry 13; type A with another board identity flashes nothing; any other model takes the plain
# BIOS entry 11. The flash tool records the image it was given.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"

# A BIOS image of the device's flash tool: its version on the first line, then bytes of its own.
bios_image() {
	{ printf 'SIMBIOS %s\n' "$1"; head -c 8192 /dev/urandom; } > "$2"
}
bios_image 7 "$E2E_TMP/bios_a.bin"
bios_image 7 "$E2E_TMP/bios_b.bin"
bios_image 7 "$E2E_TMP/bios_c.bin"
md5() { md5sum < "$1" | cut -d ' ' -f 1; }

e2e_pkg_build "$E2E_TMP/Program.bin" --compat 'SIM-NVR-X86$RCX740-32$RCX740-64$RCX740-128$' \
	--set "entry 11.name=bios.bin" --set "entry 11.file=$E2E_TMP/bios_a.bin" \
	--set "entry 12.name=bios_typeB.bin" --set "entry 12.file=$E2E_TMP/bios_b.bin" \
	--set "entry 13.name=bios_typeC.bin" --set "entry 13.file=$E2E_TMP/bios_c.bin"

# flashed DEV IMAGE TMPFILE: one flash, of that image, as version 7, now installed.
flashed() {
	e2e_expect_status 0
	e2e_expect_eq "1 7 $(md5 "$2") $3" "$(cat "$(e2e_path "$1" /var/sim/bios/history)")" "BIOS flash history"
	e2e_expect_eq 7 "$(cat "$(e2e_path "$1" /etc/sim/bios_version)")" "installed BIOS version"
	e2e_expect_call "$1" "h2offt $3 +-ALL +-N"
	e2e_expect_text "$E2E_STDOUT" "Succeed to update BIOS firmware"
}

# Type A, board identity 1, over the whole road (the packaged updater flashes).
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --board RCX740-32 --hwtype A --boardid 1)
cp "$E2E_TMP/Program.bin" "$DEV/srv/"
e2e_run "$DEV" -- update -tftp 127.0.0.1 all -wait
flashed "$DEV" "$E2E_TMP/bios_a.bin" /tmp/bios_new.bin
e2e_expect_text "$E2E_STDOUT" "hw board_id = 1"
e2e_expect_text "$E2E_STDOUT" "Start update BIOS from version(5) to version(7),DownloadCnt(0)"
e2e_expect_text "$(e2e_run_log "$DEV")" "######## update BIOS......"
e2e_expect_text "$(e2e_run_log "$DEV")" "update all success!"

# Types B and C of the family (a single image is enough: every installing step runs the BIOS step).
for t in B:bios_b.bin:/tmp/bios_typeB.bin C:bios_c.bin:/tmp/bios_typeC.bin; do
	IFS=: read -r type image tmp <<<"$t"
	DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --board RCX740-128 --hwtype "$type" --boardid 1)
	cp "$E2E_TMP/Program.bin" "$DEV/srv/"
	e2e_run "$DEV" -- update -tftp 127.0.0.1 uImage -wait
	flashed "$DEV" "$E2E_TMP/$image" "$tmp"
	e2e_expect_no_text "$E2E_STDOUT" "hw board_id"
done

# Type A with board identity 2: nothing is extracted or flashed, and the update goes on.
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --board RCX740-64 --hwtype A --boardid 2)
cp "$E2E_TMP/Program.bin" "$DEV/srv/"
e2e_run "$DEV" -- update -tftp 127.0.0.1 uImage -wait
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "hw board_id = 2"
e2e_expect_text "$E2E_STDOUT" "Failed to get BoardID! "
e2e_expect_no_call "$DEV" "h2offt .*"
[ ! -e "$(e2e_path "$DEV" /var/sim/bios/history)" ] || e2e_fail "a BIOS was flashed"
[ ! -e "$(e2e_path "$DEV" /tmp/bios_new.bin)" ] || e2e_fail "the type A image was extracted"
e2e_expect_text "$(e2e_run_log "$DEV")" "update uImage success!"

# Another model takes the plain BIOS entry 11 with the ungated flash.
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --hwtype C)
cp "$E2E_TMP/Program.bin" "$DEV/srv/"
e2e_run "$DEV" -- update -tftp 127.0.0.1 uImage -wait
flashed "$DEV" "$E2E_TMP/bios_a.bin" /tmp/bios.bin
e2e_expect_no_text "$(e2e_run_log "$DEV")" "hw type ="
