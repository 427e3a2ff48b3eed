#!/usr/bin/env bash
# The READMEs' own command lines, run as they stand there: the example of tools/README.md builds its
# package from tools/examples/Program.ini, lays out a device, installs all images and then the boot
# loader (whose archive's grub_update.sh writes the boot partition) and destroys the device; the
# key-factor recipe of README.md then deciphers that package's entries by hand with aes_decrypt.
# Only the work folder (/tmp/example) is moved into the case's own folder, and the lines run in a tree
# whose build/, sim/ and tools/ are this build and these sources.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"

# readme_block FILE HEADING: the first indented block after the line HEADING, without its indent.
readme_block() {
	awk -v h="$2" '$0 == h { on = 1; next }
		on && /^    / { print substr($0, 5); got = 1; next }
		on && got { exit }' "$1"
}

W=$E2E_TMP/example
TREE=$E2E_TMP/tree
mkdir -p "$TREE"
ln -s "$(dirname "$E2E_UPDATE")" "$TREE/build"
ln -s "$E2E_SRC/sim" "$TREE/sim"
ln -s "$E2E_SRC/tools" "$TREE/tools"
e2e_defer '[ ! -f "$W/nvr/.simdev" ] || "$SIMDEV" destroy "$W/nvr"'

readme_block "$E2E_SRC/tools/README.md" "## Example: a package installed in the simulated device" > "$E2E_TMP/example.sh"
grep -qx 'W=/tmp/example' "$E2E_TMP/example.sh" || e2e_fail "no line W=/tmp/example in the example of tools/README.md"
sed -i "s|^W=/tmp/example\$|W=$W|" "$E2E_TMP/example.sh"
# The device is looked at before the example's last line destroys it.
grep -v 'simdev destroy' "$E2E_TMP/example.sh" > "$E2E_TMP/example_runs.sh"
{ grep '^W=' "$E2E_TMP/example.sh"; grep 'simdev destroy' "$E2E_TMP/example.sh"; } > "$E2E_TMP/example_destroy.sh" ||
	e2e_fail "the example of tools/README.md does not destroy its device"

OUT=$E2E_TMP/example.out
(cd "$TREE" && bash -eu "$E2E_TMP/example_runs.sh") > "$OUT" 2>&1 || {
	tail -n 40 "$OUT" >&2
	e2e_fail "the example of tools/README.md failed"
}
e2e_expect_text "$OUT" "signature=ok"
e2e_expect_text "$OUT" "update all success!"
e2e_expect_text "$OUT" "grub_update.sh: boot loader written"
e2e_expect_text "$OUT" "update uboot success!"
e2e_expect_no_call "$W/nvr" "(/tmp/)?reboot"

# What the device holds: the package's plain images, taken from a twin built without the cipher.
"$E2E_MKPACKAGE" build -d "$W/Program.ini" -o "$E2E_TMP/plain.bin" -k "$W/test.key" --set package.encrypt= >/dev/null
for i in 3 4 5; do e2e_pkg_entry "$E2E_TMP/plain.bin" "$i" "$E2E_TMP/entry$i"; done
e2e_ext4_cat "$(e2e_image "$W/nvr" 3)" /uImage | cmp -s - "$E2E_TMP/entry3" || e2e_fail "/uImage of sda3 is not the kernel"
cmp -s -n "$(stat -c %s "$E2E_TMP/entry4")" "$E2E_TMP/entry4" "$(e2e_image "$W/nvr" 8)" || e2e_fail "sda8 is not the program image"
cmp -s -n "$(stat -c %s "$E2E_TMP/entry5")" "$E2E_TMP/entry5" "$(e2e_image "$W/nvr" 6)" || e2e_fail "sda6 is not the activex image"
cmp -s -n "$(stat -c %s "$W/boot/grub.img")" "$W/boot/grub.img" "$(e2e_image "$W/nvr" 1)" || e2e_fail "sda1 is not grub.img"
"$SIMDEV" check "$W/nvr" >&2 || e2e_fail "the example's device left loop devices or mounts behind"

(cd "$TREE" && bash -eu "$E2E_TMP/example_destroy.sh") >&2 || e2e_fail "the example's last line failed"
[ ! -e "$W/nvr" ] || e2e_fail "the example's last line left $W/nvr"

# The key-factor recipe of README.md on the example's package: entries 1, 3 and 4 come out plain.
readme_block "$E2E_SRC/README.md" "### A key-factor file by hand" > "$E2E_TMP/keyfac.sh"
grep -q '/tmp/example/Program.bin' "$E2E_TMP/keyfac.sh" || e2e_fail "the key-factor recipe does not take the example's package"
sed -i "s|/tmp/example/|$W/|g" "$E2E_TMP/keyfac.sh"
mkdir -p "$E2E_TMP/tmp"
(cd "$TREE" && TMPDIR=$E2E_TMP/tmp bash -eu "$E2E_TMP/keyfac.sh") > "$E2E_TMP/keyfac.out" 2>&1 || {
	cat "$E2E_TMP/keyfac.out" >&2
	e2e_fail "the key-factor recipe of README.md failed"
}
e2e_expect_eq 3 "$(grep -c 'dec completed' "$E2E_TMP/keyfac.out")" "aes_decrypt runs of the recipe"
K=$(echo "$E2E_TMP"/tmp/*/)
[ ! -e "$K/keyfac" ] || e2e_fail "the recipe left its key-factor file"
for i in 1 3 4; do
	read -r len ofs < <("$E2E_MKPACKAGE" verify "$E2E_TMP/plain.bin" |
		sed -n "s/^entry\.$i=length=\([0-9]*\) offset=\([0-9]*\) .*/\1 \2/p")
	cmp -s -n "$len" -i "$ofs:$ofs" "$K/Program.bin" "$E2E_TMP/plain.bin" || e2e_fail "entry $i is not plain after the recipe"
	! cmp -s -n "$len" -i "$ofs:$ofs" "$W/Program.bin" "$E2E_TMP/plain.bin" || e2e_fail "entry $i was not enciphered"
done
