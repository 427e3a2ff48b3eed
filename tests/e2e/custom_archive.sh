#!/usr/bin/env bash
# The customisation archive of a package (entry 10): its manufacturing information is loaded with
# the device's own identity lines from /proc/env, its configuration with the manufacturing-data
# loader, its boot logo and resources with the flash writer. An archive with an absolute member
# name, a ".." step or a symbolic link is refused whole: nothing of it is unpacked, nothing is
# loaded, and the update of the images goes on.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"

# zip_make OUT NAME=FILE|NAME@LINKTARGET...: a zip archive with the members as given (names kept
# exactly as written, also absolute ones or ones with ".."; NAME@TARGET makes a symbolic link).
zip_make() {
	python3 - "$@" <<'PY'
import sys, zipfile
out, members = sys.argv[1], sys.argv[2:]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for m in members:
        if "@" in m:
            name, target = m.split("@", 1)
            zi = zipfile.ZipInfo(name)
            zi.create_system = 3
            zi.external_attr = 0o120777 << 16
            z.writestr(zi, target)
        else:
            name, path = m.split("=", 1)
            zi = zipfile.ZipInfo(name)
            zi.create_system = 3
            zi.external_attr = 0o100644 << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(zi, open(path, "rb").read())
PY
}

A=$E2E_TMP/oem
mkdir -p "$A"
cat > "$A/manuinfo.txt" <<'TXT'
# manufacturing data of the OEM
DEVICE_SERIAL_NUMBER:OEMDSN9999
MODEL:RCX-OEM
MAC_ADDRESS:aa:bb:cc:dd:ee:ff
MAC_ADDRESS2:aa:bb:cc:dd:ee:00

BOARD_SERIAL_NUMBER:OEMBSN9999
ACTIVE_CODE:OEMACT9999
VENDOR:Example
TXT
printf 'E_CONFIG_VER:1.00\r\nOEM_NAME:Example\r\n' > "$A/cfginfo.txt"
head -c 3000 /dev/urandom | gzip -c > "$A/bootlogo_non.gz"
head -c 5000 /dev/urandom > "$A/res.bin"
zip_make "$A/res.zip" "res/res.bin=$A/res.bin"
echo "not for the device" > "$A/readme.txt"
zip_make "$E2E_TMP/custom.zip" "oem/manuinfo.txt=$A/manuinfo.txt" "oem/cfginfo.txt=$A/cfginfo.txt" \
	"oem/bootlogo_non.gz=$A/bootlogo_non.gz" "oem/res.zip=$A/res.zip" "readme.txt=$A/readme.txt"
custom_pkg() {
	e2e_pkg_build "$2" --set "entry 10.name=custom.zip" --set "entry 10.file=$1"
}

# The whole road: the packaged updater loads the archive. A link planted (by root, past the kernel's
# link protection) at the name of the resource archive is not written through: tar packs into a file
# of the run's own.
custom_pkg "$E2E_TMP/custom.zip" "$E2E_TMP/Program.bin"
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
cp "$E2E_TMP/Program.bin" "$DEV/srv/"
printf 'victim\n' > "$(e2e_path "$DEV" /tmp/victim)"
ln -s /tmp/victim "$(e2e_path "$DEV" /tmp/res_compress.tar.gz)"
e2e_run "$DEV" -- update -tftp 127.0.0.1 all -wait
e2e_expect_status 0
[ "$(cat "$(e2e_path "$DEV" /tmp/victim)")" = victim ] || e2e_fail "the link at /tmp/res_compress.tar.gz was written through"
e2e_expect_eq "regular file 600" "$(stat -c '%F %a' "$(e2e_path "$DEV" /tmp/res_compress.tar.gz)")" \
	"/tmp/res_compress.tar.gz"
e2e_expect_call "$DEV" "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo"
e2e_expect_call "$DEV" "loadtools /tmp/oem/cfginfo.txt CfgInfo"
e2e_expect_call "$DEV" "flash_tool w /tmp/bootlogo_non.gz"
e2e_expect_call "$DEV" "flash_tool w /tmp/res_compress.tar.gz"
LT=$(e2e_path "$DEV" /var/sim/loadtools)
e2e_expect_eq "# manufacturing data of the OEM
DEVICE_SERIAL_NUMBER:SIMDSN0001
MODEL:RCX-OEM
MAC_ADDRESS:00:11:22:33:44:55
MAC_ADDRESS:00:11:22:33:44:55

BOARD_SERIAL_NUMBER:SIMBSN0001
ACTIVE_CODE:SIMACT0001
VENDOR:Example" "$(cat "$LT/ManuInfo")" "manufacturing information loaded"
cmp "$A/cfginfo.txt" "$LT/CfgInfo" || e2e_fail "configuration loaded differs"
# The language settings come first, then the archive's files in their order.
e2e_expect_eq "CfgInfo /tmp/cfginfo.txt
ManuInfo /tmp/oem/manuinfoTmp.txt
CfgInfo /tmp/oem/cfginfo.txt" "$(cat "$LT/history")" "loads"
FL=$(e2e_path "$DEV" /var/sim/flash)
e2e_expect_eq "/tmp/bootlogo_non.gz
/tmp/res_compress.tar.gz" "$(cat "$FL/history")" "flash writes"
cmp "$A/bootlogo_non.gz" "$FL/bootlogo_non.gz" || e2e_fail "boot logo written differs"
e2e_expect_eq res.zip "$(tar tzf "$FL/res_compress.tar.gz")" "resource package members"
cmp "$A/res.zip" <(tar xzOf "$FL/res_compress.tar.gz" res.zip) || e2e_fail "resources written differ"
# Only the folder oem is unpacked.
[ ! -e "$(e2e_path "$DEV" /tmp/readme.txt)" ] || e2e_fail "a member outside oem was unpacked"
e2e_expect_text "$(e2e_run_log "$DEV")" "update custom file."
e2e_expect_no_text "$(e2e_run_log "$DEV")" "load custom failed."
e2e_expect_text "$(e2e_run_log "$DEV")" "update all success!"

# Hostile archives, each with loadable files besides the bad member. Without a capability file the
# run makes no language load either, so no load at all may show.
run_hostile() { # WHAT ZIP FORBIDDEN-PATH...
	local what=$1 zip=$2 p
	shift 2
	custom_pkg "$zip" "$E2E_TMP/Program-$what.bin"
	DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
	cp "$E2E_TMP/Program-$what.bin" "$DEV/srv/Program.bin"
	rm "$(e2e_path "$DEV" /var/devcap/devcap.xml)"
	e2e_run "$DEV" -- update -tftp 127.0.0.1 uImage -wait
	e2e_expect_status 0
	e2e_expect_grep "$E2E_STDOUT" "custom archive /tmp/custom.zip refused: member .* nothing unpacked"
	e2e_expect_text "$E2E_STDOUT" "$what"
	e2e_expect_no_call "$DEV" "loadtools .*"
	e2e_expect_no_call "$DEV" "flash_tool .*"
	[ ! -e "$(e2e_path "$DEV" /tmp/oem)" ] || e2e_fail "$what: something was unpacked"
	for p in "$@"; do
		[ ! -e "$(e2e_path "$DEV" "$p")" ] && [ ! -L "$(e2e_path "$DEV" "$p")" ] || e2e_fail "$what: $p was written"
	done
	e2e_expect_text "$(e2e_run_log "$DEV")" "load custom failed."
	e2e_expect_text "$(e2e_run_log "$DEV")" "update uImage success!"
}
OK_MEMBERS=("oem/manuinfo.txt=$A/manuinfo.txt" "oem/bootlogo_non.gz=$A/bootlogo_non.gz" "oem/res.zip=$A/res.zip")

zip_make "$E2E_TMP/abs.zip" "${OK_MEMBERS[@]}" "/var/evil_abs=$A/readme.txt"
run_hostile "has an absolute name" "$E2E_TMP/abs.zip" /var/evil_abs

zip_make "$E2E_TMP/dotdot.zip" "${OK_MEMBERS[@]}" "oem/../../var/evil_dotdot=$A/readme.txt"
run_hostile 'leads out of its folder ("..")' "$E2E_TMP/dotdot.zip" /var/evil_dotdot

zip_make "$E2E_TMP/link.zip" "${OK_MEMBERS[@]}" "oem/lnk@/var" "oem/lnk/evil_link=$A/readme.txt"
run_hostile "is a symbolic link" "$E2E_TMP/link.zip" /var/evil_link /tmp/oem/lnk
