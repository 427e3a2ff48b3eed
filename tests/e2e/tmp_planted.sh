#!/usr/bin/env bash
# Names in /tmp that the tool's command lines write with the shell's ">", and the download status
# file, planted by another user (uid 1000) inside the device before a run: links to root's files, a
# link to nowhere, FIFOs, and a file of that user's own with a second name. None of them makes root
# write a file of its own or create one, none holds a start, and after the run each name holds a plain
# file of root's alone (0644 for the files the device's other programs read, else 0600). A reboot
# program /tmp/reboot planted by that user on a device without one is not run at the reboot of a
# failed update: the reboot goes on without it, and the run log says why.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"

[ -x "$E2E_TOOLS/e2e_asuser" ] || e2e_fail "no e2e_asuser in $E2E_TOOLS"

# A device with the helper that runs a command as uid 1000, and root's files the plants point at.
planted_device() {
	local dev f
	dev=$(e2e_device "$@")
	install -m 0755 "$E2E_TOOLS/e2e_asuser" "$(e2e_path "$dev" /usr/bin/asuser)"
	for f in name rate biosver biosnew flash result stat; do
		printf 'precious %s\n' "$f" > "$(e2e_path "$dev" "/etc/victim.$f")"
		chmod 0644 "$(e2e_path "$dev" "/etc/victim.$f")"
	done
	echo "$dev"
}

# run_planted DEV TIMEOUT 'PLANTS' CMD...: uid 1000 runs the shell line PLANTS in the device, then root
# runs CMD in the same boot, so the plants lie in the device's own /tmp.
run_planted() {
	local dev=$1 timeout=$2 plants=$3
	shift 3
	e2e_run "$dev" --timeout "$timeout" -- sh -c 'asuser 1000 sh -ec "$1" || exit 99; shift; exec "$@"' \
		planted "$plants" "$@"
}

# expect_own DEV PATH MODE: a plain file of root's with one name and that mode.
expect_own() {
	e2e_expect_eq "regular file 0 1 $3" "$(stat -c '%F %u %h %a' "$(e2e_path "$1" "$2")" 2>&1)" "$2"
}

# expect_victims DEV: root's files are as they were, and no file was made at a dangling link's target.
expect_victims() {
	local f
	for f in name rate biosver biosnew flash result stat; do
		e2e_expect_eq "precious $f" "$(cat "$(e2e_path "$1" "/etc/victim.$f")")" "/etc/victim.$f"
	done
	for f in biosver flash; do
		[ ! -e "$(e2e_path "$1" "/etc/made.$f")" ] || e2e_fail "root made /etc/made.$f through a dangling link"
	done
}

# --- The printouts: links, a dangling link and FIFOs at /tmp/name and /tmp/BiosVer ----------------
DEV=$(planted_device)
run_planted "$DEV" 60 'ln -s /etc/victim.name /tmp/name; ln -s /etc/made.biosver /tmp/BiosVer' update -version
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "Bios version: 5"
expect_victims "$DEV"
expect_own "$DEV" /tmp/name 600
expect_own "$DEV" /tmp/BiosVer 600

DEV=$(planted_device)
run_planted "$DEV" 60 'mkfifo -m 0666 /tmp/name /tmp/BiosVer' update -version
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "Bios version: 5"
expect_own "$DEV" /tmp/name 600
DEV=$(planted_device)
run_planted "$DEV" 60 'mkfifo -m 0666 /tmp/name' update -innerversion
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "Inerversion: NVRX86SIMSTD01-V1.0.0"

# --- An update with a BIOS flash: every work file planted --------------------------------------
bios_image() { { printf 'SIMBIOS %s\n' "$1"; head -c 4096 /dev/urandom; } > "$2"; }
bios_image 7 "$E2E_TMP/bios7.bin"
e2e_pkg_build "$E2E_TMP/Program7.bin" --set "entry 11.name=bios.bin" --set "entry 11.file=$E2E_TMP/bios7.bin"
DEV=$(planted_device --pubkey "$E2E_PKG_PUB" --bios 5)
cp "$E2E_TMP/Program7.bin" "$DEV/srv/Program.bin"
run_planted "$DEV" 300 'mkfifo -m 0666 /tmp/name /tmp/update_result
	ln -s /etc/victim.rate /tmp/update_rate.log
	ln -s /etc/victim.biosver /tmp/BiosVer
	ln -s /etc/victim.biosnew /tmp/BiosVerNew
	ln -s /etc/made.flash /tmp/bios_update.txt' update -tftp 127.0.0.1 uImage -wait
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "Succeed to update BIOS firmware"
e2e_expect_eq 7 "$(cat "$(e2e_path "$DEV" /etc/sim/bios_version)")" "installed BIOS version"
e2e_expect_text "$(e2e_run_log "$DEV")" "update uImage success!"
expect_victims "$DEV"
for f in /tmp/name /tmp/BiosVer /tmp/BiosVerNew /tmp/bios_update.txt /tmp/update_result; do
	expect_own "$DEV" "$f" 600
done
e2e_expect_eq 7 "$(cat "$(e2e_path "$DEV" /tmp/BiosVer)")" "/tmp/BiosVer"
expect_own "$DEV" /tmp/update_rate.log 644
e2e_expect_eq 100 "$(cat "$(e2e_path "$DEV" /tmp/update_rate.log)")" "progress file"

# --- The HTTP road: the download status file is uid 1000's own, with a second name ---------------
DEV=$(planted_device --pubkey "$E2E_PKG_PUB")
cp "$E2E_TMP/Program7.bin" "$DEV/srv/Program.bin"
run_planted "$DEV" 300 'echo planted > /tmp/download_stat.log; chmod 0666 /tmp/download_stat.log
	ln /tmp/download_stat.log /tmp/stat.keep' update -skarvel http://127.0.0.1/Program.bin uImage -wait
e2e_expect_status 0
e2e_expect_text "$(e2e_run_log "$DEV")" "update uImage success!"
e2e_expect_eq planted "$(cat "$(e2e_path "$DEV" /tmp/stat.keep)")" "uid 1000's file"
e2e_expect_eq "1000 666" "$(stat -c '%u %a' "$(e2e_path "$DEV" /tmp/stat.keep)")" "uid 1000's file"
expect_own "$DEV" /tmp/download_stat.log 644
e2e_expect_eq "Stat:0,DownladRate:100" "$(cat "$(e2e_path "$DEV" /tmp/download_stat.log)")" "download status file"

# A FIFO at the status file's name holds neither the download nor the run.
DEV=$(planted_device --pubkey "$E2E_PKG_PUB")
cp "$E2E_TMP/Program7.bin" "$DEV/srv/Program.bin"
run_planted "$DEV" 300 'mkfifo -m 0666 /tmp/download_stat.log' update -skarvel http://127.0.0.1/Program.bin uImage -wait
e2e_expect_status 0
expect_own "$DEV" /tmp/download_stat.log 644

# --- /tmp/reboot planted by uid 1000 on a device without one: not run at the failed update's reboot -
DEV=$(planted_device)
rm -f "$(e2e_path "$DEV" /tmp/reboot)"
run_planted "$DEV" 120 'printf "#!/bin/sh\necho ran as \$(id -u) > /tmp/planted.ran\n" > /tmp/reboot; chmod 0755 /tmp/reboot' \
	update -tftp 127.0.0.1 all
e2e_expect_text "$E2E_STDOUT" "Update failed. System reboot soon..."
[ ! -e "$(e2e_path "$DEV" /tmp/planted.ran)" ] ||
	e2e_fail "the planted /tmp/reboot ran: $(cat "$(e2e_path "$DEV" /tmp/planted.ran)")"
e2e_expect_no_call "$DEV" "/tmp/reboot"
e2e_expect_call "$DEV" "reboot"
e2e_expect_text "$(e2e_run_log "$DEV")" "reboot program /tmp/reboot not run: it belongs to uid 1000"
e2e_expect_eq "r" "$(cat "$(e2e_path "$DEV" /proc/rmc/test)")" "board reset"

# The device's own /tmp/reboot (root's, 0755) is still run first.
DEV=$(planted_device)
e2e_run "$DEV" -- update -tftp 127.0.0.1 all
e2e_expect_text "$E2E_STDOUT" "Update failed. System reboot soon..."
e2e_expect_eq "/tmp/reboot|reboot" "$(grep -E '^(/tmp/)?reboot' "$(e2e_calls "$DEV")" | paste -sd '|')" "reboot calls in order"

# --- A link of uid 1000's at the package's name, to a file only root may read: never followed -------
# (the run would copy the file and log its first bytes in the run log, which everybody may read).
DEV=$(planted_device --pubkey "$E2E_PKG_PUB")
printf 'TOPSECRET root-only line\n' > "$(e2e_path "$DEV" /etc/secret)"
chmod 0600 "$(e2e_path "$DEV" /etc/secret)"
run_planted "$DEV" 120 'ln -s /etc/secret /tmp/Program.bin' update -local /tmp all -wait
e2e_expect_status 255
e2e_expect_text "$E2E_STDOUT" "package /tmp/Program.bin is a link, update refused"
e2e_expect_no_text "$(e2e_run_log "$DEV")" "TOPSECRET"
e2e_expect_eq "symbolic link" "$(stat -c '%F' "$(e2e_path "$DEV" /tmp/Program.bin)")" "/tmp/Program.bin"
e2e_expect_no_call "$DEV" "pg_ctl"
e2e_expect_service "$DEV" core running

# --- A bare image of uid 1000's in /tmp for the -debug road without a fetch: not written -----------
DEV=$(planted_device)
before=$(head -c 4096 "$(e2e_image "$DEV" 8)" | md5sum)
run_planted "$DEV" 120 'printf PLANTED-BY-UID-1000 > /tmp/program.img' update -debug -local /tmp program -wait
e2e_expect_text "$E2E_STDOUT" "image /tmp/program.img is not a file of this user's own that nobody else can change, not written"
e2e_expect_no_call "$DEV" "pg_ctl"
e2e_expect_eq "$before" "$(head -c 4096 "$(e2e_image "$DEV" 8)" | md5sum)" "program partition"
