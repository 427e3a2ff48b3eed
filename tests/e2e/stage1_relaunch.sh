#!/usr/bin/env bash
# Stage 1 (a command line with a word that is neither an option nor an image word) hands on to the
# packaged updater what the user asked: an image word for "all" and for each of several images,
# "-check" when given, and each of the user's own words as one word, blanks and all. A recording
# script stands in for the packaged updater: it keeps its words and ends with the status it is told;
# that status becomes the run's. A package without an updater is refused with "RelocateUpdate failed."
# With the tool itself as the packaged updater, the words it does not know either are a usage error
# there: it is started once, hands on nothing further and writes nothing.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"

cat > "$E2E_TMP/record.sh" <<'EOF'
#!/bin/sh
# The packaged updater's stand-in: one line per word it was given.
for w in "$@"; do printf '[%s]\n' "$w"; done > /root/words
exit "$(cat /root/updater.exit 2>/dev/null || echo 0)"
EOF
e2e_pkg_build "$E2E_TMP/record.bin" --set "entry 8.file=$E2E_TMP/record.sh"
e2e_pkg_build "$E2E_TMP/none.bin" --set "entry 8.file="
e2e_pkg_build "$E2E_TMP/real.bin"
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
mkdir -p "$(e2e_path "$DEV" /mnt/usb)" "$(e2e_path "$DEV" /mnt/none)" "$(e2e_path "$DEV" /mnt/real)"
cp "$E2E_TMP/record.bin" "$(e2e_path "$DEV" /mnt/usb/Program.bin)"
cp "$E2E_TMP/none.bin" "$(e2e_path "$DEV" /mnt/none/Program.bin)"
cp "$E2E_TMP/real.bin" "$(e2e_path "$DEV" /mnt/real/Program.bin)"
PROGRAM_BEFORE=$(md5sum < "$(e2e_image "$DEV" 6)")

# name | updater's status | command line (one word per "|"-free field, "_" for a blank) | words handed on
ROWS=(
	"all|0|update -local /mnt/usb all zz|all zz"
	"several|0|update -local /mnt/usb uImage program zz|uImage program zz"
	"all_and_more|0|update -local /mnt/usb all u-boot zz|all uboot zz"
	"check|0|update -local /mnt/usb program -check zz|program -check zz"
	"blank|0|update -local /mnt/usb program a_b -wait|program -w a_b"
	"status|3|update -local /mnt/usb all zz|all zz"
)
script=""
for row in "${ROWS[@]}"; do
	IFS='|' read -r name code cmd _ <<<"$row"
	args=""
	for w in $cmd; do args="$args '${w//_/ }'"; done
	script="$script
	rm -f /root/words; echo $code > /root/updater.exit
	$args > /root/$name.out 2>&1; echo \$? > /root/$name.status
	cp /root/words /root/$name.words 2>/dev/null"
done
script="$script
	rm -f /tmp/busybox
	update -local /mnt/none all zz > /root/none.out 2>&1; echo \$? > /root/none.status
	if [ -e /tmp/busybox ]; then echo yes > /root/none.busybox; fi
	update -local /mnt/real program zz > /root/real.out 2>&1; echo \$? > /root/real.status"
e2e_sh "$DEV" "$script"
e2e_expect_status 0

for row in "${ROWS[@]}"; do
	IFS='|' read -r name code cmd words <<<"$row"
	expected=$(printf '[%s]\n' update -local /tmp/; for w in $words; do printf '[%s]\n' "${w//_/ }"; done; echo "[-loop]")
	e2e_expect_eq "$expected" "$(cat "$(e2e_path "$DEV" "/root/$name.words")")" "words handed on ($name)"
	e2e_expect_eq "$code" "$(cat "$(e2e_path "$DEV" "/root/$name.status")")" "status of the run ($name)"
done
e2e_expect_text "$(e2e_path "$DEV" /root/status.out)" "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/' all 'zz'  -loop) failed"

e2e_expect_eq 255 "$(cat "$(e2e_path "$DEV" /root/none.status)")" "status without a packaged updater"
e2e_expect_text "$(e2e_path "$DEV" /root/none.out)" "RelocateUpdate failed."
[ ! -e "$(e2e_path "$DEV" /root/none.busybox)" ] || e2e_fail "an updater was unpacked from a package without one"
REAL=$(e2e_path "$DEV" /root/real.out)
e2e_expect_eq 255 "$(cat "$(e2e_path "$DEV" /root/real.status)")" "status with the tool as packaged updater"
e2e_expect_text "$REAL" "update: words not understood: 'zz'"
e2e_expect_eq 1 "$(grep -c "^Launch update cmd (.*) failed" "$REAL")" "packaged updaters started"
e2e_expect_eq "$PROGRAM_BEFORE" "$(md5sum < "$(e2e_image "$DEV" 6)")" "program partition"
# Stage 1 neither reboots nor stops anything.
e2e_expect_no_call "$DEV" "(/tmp/)?reboot"
e2e_expect_no_call "$DEV" "pg_ctl .*"
