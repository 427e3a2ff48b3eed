#!/usr/bin/env bash
# A customisation archive with two end records, as entry 10 of a signed package: the first end record
# (whose comment runs to the end of the file) names a directory where oem/bootlogo_non.gz is a plain
# file, the last one, which the device's unzip takes, one where it is a symbolic link to a file of the
# device. The archive is refused before anything is unpacked, on a uImage step and on a bootlogo step:
# no link under /tmp/oem or at /tmp/bootlogo_non.gz, the link's target unchanged and never handed to
# the flash writer; the step's images are written as without the archive.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/install_checks.bash"

TARGET=/var/lib/target.img
# two_end_zip OUT NAME LINK-TARGET
two_end_zip() {
	python3 - "$@" <<'PY'
import struct, sys, zlib
out, name, target = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
crc = zlib.crc32(target) & 0xffffffff
local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 0, 0, 0, crc, len(target), len(target), len(name), 0)
def central(mode):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, (3 << 8) | 20, 20, 0, 0, 0, 0, crc, len(target),
                       len(target), len(name), 0, 0, 0, 0, mode << 16, 0) + name
def end(offset, size, comment):
    return struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, size, offset, comment)
body = local + name + target
plain, link = central(0o100644), central(0o120777)
first = end(len(body), len(plain), len(link) + 22)
last = end(len(body) + len(plain) + 22, len(link), 0xffff)
open(out, "wb").write(body + plain + first + link + last)
PY
}
two_end_zip "$E2E_TMP/two-ends.zip" oem/bootlogo_non.gz "$TARGET"
# The fixture is what it claims: the device's unzip unpacks the member as a link.
mkdir "$E2E_TMP/probe"
busybox unzip -q "$E2E_TMP/two-ends.zip" -d "$E2E_TMP/probe" >/dev/null 2>&1 || true
[ -L "$E2E_TMP/probe/oem/bootlogo_non.gz" ] || e2e_fail "the fixture does not unpack as a link"

head -c 2000 /dev/urandom > "$E2E_TMP/logo_en.gz"
head -c 3000 /dev/urandom > "$E2E_TMP/logo_non.gz"
e2e_pkg_build "$E2E_TMP/Program.bin" --set "entry 10.name=custom.zip" --set "entry 10.file=$E2E_TMP/two-ends.zip" \
	--set "entry 6.name=bootlogo_en.gz" --set "entry 6.file=$E2E_TMP/logo_en.gz" \
	--set "entry 7.name=bootlogo_non.gz" --set "entry 7.file=$E2E_TMP/logo_non.gz"
head -c 4096 /dev/urandom > "$E2E_TMP/target"

for step in uImage bootlogo; do
	DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
	cp "$E2E_TMP/Program.bin" "$DEV/srv/"
	mkdir -p "$(dirname "$(e2e_path "$DEV" "$TARGET")")"
	cp "$E2E_TMP/target" "$(e2e_path "$DEV" "$TARGET")"
	e2e_run "$DEV" -- update -tftp 127.0.0.1 "$step" -wait
	e2e_expect_status 0
	e2e_expect_grep "$E2E_STDOUT" "custom archive /tmp/custom.zip refused: it .*, nothing unpacked"
	e2e_expect_text "$(e2e_run_log "$DEV")" "load custom failed."
	e2e_expect_text "$E2E_STDOUT" "update $step success!"
	[ -z "$(find "$(e2e_path "$DEV" /tmp)" -type l)" ] || e2e_fail "$step: a link was left in /tmp"
	[ ! -e "$(e2e_path "$DEV" /tmp/oem)" ] || e2e_fail "$step: something was unpacked"
	cmp "$E2E_TMP/target" "$(e2e_path "$DEV" "$TARGET")" || e2e_fail "$step: the link's target changed"
	FL=$(e2e_path "$DEV" /var/sim/flash)
	for f in "$FL"/*; do
		[ -f "$f" ] && [ "$(basename "$f")" != history ] || continue
		! cmp -s "$E2E_TMP/target" "$f" || e2e_fail "$step: the link's target was handed to the flash writer"
	done
	e2e_expect_no_call "$DEV" "loadtools .*ManuInfo.*"
	case $step in
	uImage)
		e2e_expect_no_call "$DEV" "flash_tool .*"
		e2e_expect_kernel "$DEV"
		;;
	bootlogo)
		e2e_expect_eq "/tmp/bootlogo_zh.gz
/tmp/bootlogo_en.gz
/tmp/bootlogo_non.gz" "$(cat "$FL/history")" "flash writes"
		cmp "$E2E_TMP/two-ends.zip" "$FL/bootlogo_zh.gz" || e2e_fail "zh logo written differs"
		cmp "$E2E_TMP/logo_en.gz" "$FL/bootlogo_en.gz" || e2e_fail "en logo written differs"
		cmp "$E2E_TMP/logo_non.gz" "$FL/bootlogo_non.gz" || e2e_fail "non logo written differs"
		;;
	esac
done
