#!/usr/bin/env bash
# A /tmp/busybox that stood there before the run (planted by someone else: a program of its own, or a
# link to another program) is neither run nor written through, on both roads that need one: the
# relaunch road, where the fresh run unpacks the packaged updater there and runs it, and the
# installation road of a package without an updater, where the run copies itself there for the
# getfile and aes_decrypt applets. Either way the run installs with its own /tmp/busybox.
# The plants are made by root here, so that the kernel's own link protection in sticky folders,
# which guards only against links of other users, does not hide what the tool does.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"
. "$(dirname "$0")/lib/install_checks.bash"

e2e_pkg_build "$E2E_TMP/self.bin" --set "entry 8.file="

# plant DEV file|link: a program at /tmp/busybox, or a link there to a program elsewhere in /tmp;
# either records each of its runs in /tmp/planted.ran and ends with success.
plant() {
	local dev=$1 kind=$2 prog
	prog='#!/bin/sh
echo "$0 $*" >> /tmp/planted.ran
exit 0'
	case "$kind" in
	file)
		printf '%s\n' "$prog" > "$(e2e_path "$dev" /tmp/busybox)"
		chmod 0755 "$(e2e_path "$dev" /tmp/busybox)" ;;
	link)
		printf '%s\n' "$prog" > "$(e2e_path "$dev" /tmp/victim)"
		chmod 0755 "$(e2e_path "$dev" /tmp/victim)"
		cp -p "$(e2e_path "$dev" /tmp/victim)" "$E2E_TMP/victim.orig"
		ln -s /tmp/victim "$(e2e_path "$dev" /tmp/busybox)" ;;
	esac
}

# expect_unharmed DEV KIND: nothing planted ran, the link's target is as it was, and /tmp/busybox,
# where the run left one, is the run's own: a plain file holding the tool.
expect_unharmed() {
	local dev=$1 kind=$2 busybox
	busybox=$(e2e_path "$dev" /tmp/busybox)
	[ ! -e "$(e2e_path "$dev" /tmp/planted.ran)" ] ||
		e2e_fail "$kind: the planted /tmp/busybox ran: $(cat "$(e2e_path "$dev" /tmp/planted.ran)")"
	if [ "$kind" = link ]; then
		cmp -s "$E2E_TMP/victim.orig" "$(e2e_path "$dev" /tmp/victim)" ||
			e2e_fail "$kind: the link's target was written through"
	fi
	if [ -e "$busybox" ] || [ -L "$busybox" ]; then
		[ ! -L "$busybox" ] || e2e_fail "$kind: /tmp/busybox is still a link"
		cmp -s "$E2E_UPDATE" "$busybox" || e2e_fail "$kind: /tmp/busybox is not the tool"
		# Its owner's alone (the relaunch command's "chmod +x" adds running, not reading, for others).
		case "$(stat -c %a "$busybox")" in
		700|711) ;;
		*) e2e_fail "$kind: /tmp/busybox has mode $(stat -c %a "$busybox")" ;;
		esac
	fi
}

for kind in file link; do
	# --- Relaunch road: the packaged updater is unpacked to /tmp/busybox and run -----------------
	DEV=$(road_device)
	cp "$(road_pkg enc)" "$DEV/srv/"
	plant "$DEV" "$kind"
	e2e_run "$DEV" -- update -tftp 127.0.0.1 all -wait
	road_expect_updated "$DEV" enc
	e2e_expect_text "$E2E_STDOUT" "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/' all  -w -loop)"
	expect_unharmed "$DEV" "$kind"

	# --- Installation road: the run copies itself to /tmp/busybox for the applets ----------------
	DEV=$(road_device --servers none --size 5=64)
	mkdir -p "$(e2e_path "$DEV" /tmp/pkg)"
	cp "$E2E_TMP/self.bin" "$(e2e_path "$DEV" /tmp/pkg/Program.bin)"
	plant "$DEV" "$kind"
	e2e_run "$DEV" -- update -local /tmp/pkg all -wait
	e2e_expect_status 0
	LOG=$(e2e_run_log "$DEV")
	e2e_expect_no_text "$LOG" "Launch update cmd"
	e2e_expect_text "$LOG" "To decrypt -f program.img"
	e2e_expect_text "$LOG" "update done!"
	e2e_expect_all_images "$DEV"
	[ -e "$(e2e_path "$DEV" /tmp/busybox)" ] || e2e_fail "$kind: no /tmp/busybox after the installation road"
	expect_unharmed "$DEV" "$kind"
done
