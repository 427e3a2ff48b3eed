#!/usr/bin/env bash
# Broken packages against "-check" runs (fresh, from a local directory: fetch, accept, verify, no
# reboot) and against stage 1 (a word left over on the command line: verify, then unpack and run the
# packaged updater): each is refused with its result and exit status, and nothing is written,
# flashed, loaded, unpacked or rebooted.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/fetch.bash"
. "$(dirname "$0")/lib/refuse.bash"

e2e_pkg_key
OTHER_KEY=$E2E_TMP/other.pem
"$E2E_MKPACKAGE" genkey -o "$OTHER_KEY" -p "$E2E_TMP/other.pub" -b 1024 >/dev/null
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
mkdir -p "$(e2e_path "$DEV" /mnt/pkg)"
PKG=$(e2e_path "$DEV" /mnt/pkg/Program.bin)
DEV1=$DEV
PRINT1=$(refuse_disk_print "$DEV")

# check_row STATUS TEXT [mkpackage options]: a "-check" run on the package so built ends with STATUS
# (and its code in "load or update failed!,err is %d"), having printed TEXT.
check_row() {
	local status=$1 text=$2 code
	shift 2
	e2e_pkg_build "$PKG" "$@"
	e2e_run "$DEV" -- update -local /mnt/pkg all -check
	e2e_expect_status "$status"
	e2e_expect_text "$E2E_STDOUT" "$text"
	code=$((status > 127 ? status - 256 : status))
	if [ "$status" = 0 ]; then
		e2e_expect_no_text "$E2E_STDOUT" "load or update failed!"
	else
		e2e_expect_text "$E2E_STDOUT" "load or update failed!,err is $code"
		[ ! -e "$(e2e_path "$DEV" /tmp/Program.bin)" ] || e2e_fail "the refused package was left in /tmp"
	fi
	e2e_expect_no_text "$E2E_STDOUT" "reboot"
	[ ! -e "$(e2e_path "$DEV" /tmp/busybox)" ] || e2e_fail "a packaged updater was unpacked"
	rm -f "$(e2e_path "$DEV" /tmp/Program.bin)"
}

# --- acceptance: model (-8), version order (-7; a "-check" run compares versions)
check_row 248 "Board type is not compatible." --compat 'OTHER-MODEL$'
e2e_expect_text "$E2E_STDOUT" "check update valid failed."
check_row 249 "Local version bigger than or equal as update version, not need update!" --pub-version B0102P01
check_row 249 "Local version bigger than or equal as update version, not need update!" --pub-version B0102P02

# --- verification: CRC (-9), digest (-12)
check_row 247 "update check crc failed." --flip-byte 20000
check_row 247 "update check crc failed." --set package.crc=12345
check_row 247 "update check crc failed." --truncate -5000
# A byte of the header area lies outside the CRC but inside the signed digest.
check_row 244 "update check digital signature failed." --flip-byte 4000
check_row 244 "update check digital signature failed." --wrong-digest
e2e_expect_text "$(e2e_run_log "$DEV")" "Head DigSig is not equal to DigSigResult!"

# --- a signature that does not open: the head read fails (-1) before anything is verified
check_row 255 "Decrypt sha256 data failed!" --bad-signature
e2e_expect_text "$E2E_STDOUT" "rsa_pkcs1_decrypt failed"
e2e_expect_text "$E2E_STDOUT" "Failed to get Image head."
check_row 255 "Decrypt sha256 data failed!" --no-signature
check_row 255 "Decrypt sha256 data failed!" -k "$OTHER_KEY"
check_row 255 "Decrypt sha256 data failed!" --truncate 1000

# --- the entry table: an absurd count, no entries, a body beyond the end of the package
check_row 255 "Entry count 4294967295 is more than BinFile:/tmp/Program.bin can hold" --file-num 4294967295
e2e_expect_text "$E2E_STDOUT" "update failed! please try again!"
check_row 255 "Read image file failed. BinFile:/tmp/Program.bin" --file-num 0
check_row 255 "Entry 4 (program.img, offset" --entry-beyond-end 4
e2e_expect_text "$E2E_STDOUT" "runs past the end of BinFile:/tmp/Program.bin"
# Names that fill their field without a terminating zero are labels only: the package is accepted.
check_row 0 "Image version B0102P03" --unterminated-names

# --- without /.pub_key no digest can be taken from any package
e2e_pkg_build "$PKG"
mv "$(e2e_path "$DEV" /.pub_key)" "$E2E_TMP/pub_key.device"
e2e_run "$DEV" -- update -local /mnt/pkg all -check
e2e_expect_status 255
e2e_expect_text "$E2E_STDOUT" "open rsa_decrypt failed!"
e2e_expect_text "$E2E_STDOUT" "Decrypt sha256 data failed!"
mv "$E2E_TMP/pub_key.device" "$(e2e_path "$DEV" /.pub_key)"

# --- stage 1 refuses what it cannot verify with -12 (-9 for a CRC), and unpacks nothing
# stage1_row STATUS TEXT [mkpackage options]
stage1_row() {
	local status=$1 text=$2
	shift 2
	e2e_pkg_build "$PKG" "$@"
	e2e_run "$DEV" -- update -local /mnt/pkg all -wait now
	e2e_expect_status "$status"
	e2e_expect_text "$E2E_STDOUT" "$text"
	e2e_expect_no_text "$E2E_STDOUT" "Launch update cmd"
	e2e_expect_no_text "$E2E_STDOUT" "reboot"
	[ ! -e "$(e2e_path "$DEV" /tmp/busybox)" ] || e2e_fail "stage 1 unpacked the packaged updater"
}
stage1_row 244 "update check digital signature failed." --bad-signature
stage1_row 244 "update check digital signature failed." -k "$OTHER_KEY"
stage1_row 244 "update check digital signature failed." --wrong-digest
stage1_row 247 "update check crc failed." --flip-byte 20000
e2e_pkg_build "$PKG"
mv "$(e2e_path "$DEV" /.pub_key)" "$E2E_TMP/pub_key.device"
e2e_run "$DEV" -- update -local /mnt/pkg all -wait now
e2e_expect_status 244
e2e_expect_text "$E2E_STDOUT" "update check digital signature failed."
[ ! -e "$(e2e_path "$DEV" /tmp/busybox)" ] || e2e_fail "stage 1 unpacked the packaged updater"
mv "$E2E_TMP/pub_key.device" "$(e2e_path "$DEV" /.pub_key)"
stage1_row 255 "runs past the end of BinFile:/tmp/Program.bin" --entry-beyond-end 8
[ ! -e "$(e2e_path "$DEV" /tmp/Program.bin)" ] || e2e_fail "stage 1 left the refused package in /tmp"
# A package that cannot be read fails the CRC first (-9), or under -force, where the CRC is not
# compared, the signature check (-12), and says why.
mkdir -p "$(e2e_path "$DEV" /mnt/none)"
for row in "|247|update check crc failed.|update check digital signature failed." \
	"-force|244|update check digital signature failed.|update check crc failed."; do
	IFS='|' read -r force status text other <<<"$row"
	e2e_run "$DEV" -- update -local /mnt/none all $force -wait now
	e2e_expect_status "$status"
	e2e_expect_text "$E2E_STDOUT" "Get version failed (error No such file or directory)"
	e2e_expect_text "$E2E_STDOUT" "$text"
	e2e_expect_no_text "$E2E_STDOUT" "$other"
	e2e_expect_no_text "$E2E_STDOUT" "Launch update cmd"
done

# --- another product line (-13), on a device of the other code of the pair
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --inn MBXQT710P204K01-V1.0.0)
mkdir -p "$(e2e_path "$DEV" /mnt/pkg)"
PKG=$(e2e_path "$DEV" /mnt/pkg/Program.bin)
PRINT2=$(refuse_disk_print "$DEV")
check_row 243 "Local version is MBXQT710P204K01-V1.0.0, but New version is MBXQT710P204K70-V1.0.1" \
	--inner-version MBXQT710P204K70-V1.0.1
check_row 0 "Image version B0102P03" --inner-version MBXQT710P204K01-V1.0.1

# Nothing was written, flashed, loaded or rebooted; the services were never stopped.
refuse_expect_untouched "$DEV1" "$PRINT1"
refuse_expect_untouched "$DEV" "$PRINT2"
for d in "$DEV1" "$DEV"; do
	fetch_expect_only_guard "$d"
	e2e_expect_service "$d" core running
done
