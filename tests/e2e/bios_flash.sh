#!/usr/bin/env bash
# The BIOS flash on a model outside the family (plain BIOS entry 11, no hardware gate): an image of
# the installed or an older version is never written; a flash that fails twice is tried a third time
# and succeeds; three failed flashes are reported, and the update of the images still succeeds.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"

bios_image() {
	{ printf 'SIMBIOS %s\n' "$1"; head -c 4096 /dev/urandom; } > "$2"
}
bios_image 5 "$E2E_TMP/bios5.bin"
bios_image 7 "$E2E_TMP/bios7.bin"
e2e_pkg_build "$E2E_TMP/Program5.bin" --set "entry 11.name=bios.bin" --set "entry 11.file=$E2E_TMP/bios5.bin"
e2e_pkg_build "$E2E_TMP/Program7.bin" --set "entry 11.name=bios.bin" --set "entry 11.file=$E2E_TMP/bios7.bin"
md5() { md5sum < "$1" | cut -d ' ' -f 1; }
history_of() { cat "$(e2e_path "$1" /var/sim/bios/history)" 2>/dev/null || true; }

# Image 5 on an installed 5, then on an installed 6: asked for its version, never flashed.
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --bios 5)
cp "$E2E_TMP/Program5.bin" "$DEV/srv/Program.bin"
for installed in 5 6; do
	echo "$installed" > "$(e2e_path "$DEV" /etc/sim/bios_version)"
	e2e_run "$DEV" -- update -tftp 127.0.0.1 uImage -wait
	e2e_expect_status 0
	e2e_expect_text "$E2E_STDOUT" "No need to update BIOS firmware, the firmware($installed) is the latest version"
	e2e_expect_call "$DEV" "h2offt /tmp/bios.bin +-SB"
	e2e_expect_no_call "$DEV" "h2offt .*-ALL.*"
	e2e_expect_eq "" "$(history_of "$DEV")" "BIOS flash history"
	e2e_expect_eq "$installed" "$(cat "$(e2e_path "$DEV" /etc/sim/bios_version)")" "installed BIOS version"
	e2e_expect_text "$(e2e_run_log "$DEV")" "update uImage success!"
done

# Image 7 on an installed 5, the first two flashes stopping short of 100 percent: three attempts.
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --bios 5)
cp "$E2E_TMP/Program7.bin" "$DEV/srv/Program.bin"
echo 2 > "$(e2e_path "$DEV" /etc/sim/h2offt.fail)"
e2e_run "$DEV" -- update -tftp 127.0.0.1 uImage -wait
e2e_expect_status 0
sum=$(md5 "$E2E_TMP/bios7.bin")
e2e_expect_eq "1 7 $sum /tmp/bios.bin
2 7 $sum /tmp/bios.bin
3 7 $sum /tmp/bios.bin" "$(history_of "$DEV")" "BIOS flash history"
e2e_expect_eq 3 "$(grep -c -- '-ALL' "$(e2e_calls "$DEV")")" "flash calls"
e2e_expect_eq 2 "$(grep -c '^Flash not Success' "$E2E_STDOUT")" "failed attempts"
for n in 0 1 2; do
	e2e_expect_text "$E2E_STDOUT" "Start update BIOS from version(5) to version(7),DownloadCnt($n)......"
done
e2e_expect_text "$E2E_STDOUT" " New BIOS version is (7)"
e2e_expect_text "$E2E_STDOUT" "Succeed to update BIOS firmware"
e2e_expect_eq 7 "$(cat "$(e2e_path "$DEV" /etc/sim/bios_version)")" "installed BIOS version"
e2e_expect_eq 7 "$(cat "$(e2e_path "$DEV" /tmp/BiosVer)")" "/tmp/BiosVer"
e2e_expect_text "$(e2e_run_log "$DEV")" "update uImage success!"

# Every flash fails: three attempts, the failure reported, the BIOS left as it was, the image written.
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --bios 5)
cp "$E2E_TMP/Program7.bin" "$DEV/srv/Program.bin"
echo noprogress > "$(e2e_path "$DEV" /etc/sim/h2offt.mode)"
e2e_run "$DEV" -- update -tftp 127.0.0.1 uImage -wait
e2e_expect_status 0
e2e_expect_eq 3 "$(grep -c -- '-ALL' "$(e2e_calls "$DEV")")" "flash calls"
e2e_expect_eq 3 "$(grep -c '^Flash not Success' "$E2E_STDOUT")" "failed attempts"
e2e_expect_text "$E2E_STDOUT" "Failed to update BIOS firmware"
e2e_expect_text "$E2E_STDOUT" "Failed to update BIOS "
e2e_expect_eq 5 "$(cat "$(e2e_path "$DEV" /etc/sim/bios_version)")" "installed BIOS version"
e2e_pkg_body 3 "$E2E_TMP/uImage"
cmp "$E2E_TMP/uImage" <(e2e_ext4_cat "$(e2e_image "$DEV" 3)" /uImage) || e2e_fail "kernel partition differs"
e2e_expect_text "$(e2e_run_log "$DEV")" "update uImage success!"
