#!/usr/bin/env bash
# The package reaches /tmp/Program.bin byte for byte by TFTP, by FTP (user, password and server
# directory from the command line) and from a local directory; "-check" runs fetch, accept and verify
# it and end without a reboot. The FTP password shows nowhere. A server without the package ends the
# fetch after three tries; a fresh run that cannot fetch reboots even under "-wait".
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/fetch.bash"

PKG=$E2E_TMP/Program.bin
e2e_pkg_build "$PKG"
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
mkdir -p "$DEV/srv/images" "$(e2e_path "$DEV" /mnt/usb)"
cp "$PKG" "$DEV/srv/Program.bin"
cp "$PKG" "$DEV/srv/images/Program.bin"
cp "$PKG" "$(e2e_path "$DEV" /mnt/usb/Program.bin)"
fetch_record_tool "$DEV" tftp
fetch_record_tool "$DEV" ftpget
FETCHED=$(e2e_path "$DEV" /tmp/Program.bin)

# expect_checked: the last run verified the package it fetched, left it byte for byte at
# /tmp/Program.bin and ended without a reboot; the package is removed for the next run.
expect_checked() {
	e2e_expect_status 0
	e2e_expect_text "$(e2e_run_log "$DEV")" "Head DigSig is equal to DigSigResult!"
	e2e_expect_text "$(e2e_run_log "$DEV")" "Count sha256 over!"
	e2e_expect_no_text "$E2E_STDOUT" "reboot"
	cmp "$PKG" "$FETCHED" || e2e_fail "/tmp/Program.bin is not the package"
	rm -f "$FETCHED"
}

# --- TFTP, 8 KiB blocks
e2e_run "$DEV" -- update -tftp 127.0.0.1 all -check
expect_checked
e2e_expect_text "$E2E_STDOUT" "loading Program.bin...."
e2e_expect_text "$E2E_STDOUT" "done!"
e2e_expect_text "$(e2e_run_log "$DEV")" \
	"loading cmd: mkdir -p /tmp;tftp -g -r 'Program.bin' -l /tmp/Program.bin '127.0.0.1' -b 8192"
fetch_tool_args "$DEV" tftp
e2e_expect_eq "-g -r Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192" "${FETCH_ARGS[*]}" "tftp arguments"

# --- FTP with user, password and server directory
e2e_run "$DEV" -- update -ftp 127.0.0.1 all -username simftp -password simpass -path images -check
expect_checked
fetch_tool_args "$DEV" ftpget
e2e_expect_eq "-u simftp -p simpass -- 127.0.0.1 /tmp/Program.bin images/Program.bin" "${FETCH_ARGS[*]}" \
	"ftpget arguments"
e2e_expect_text "$DEV/out/vsftpd.log" '[simftp] OK DOWNLOAD: Client "127.0.0.1", "/images/Program.bin"'
e2e_expect_text "$(e2e_run_log "$DEV")" "Start update process: update -ftp 127.0.0.1 all -username simftp -password ****** -path images -check"
e2e_expect_text "$(e2e_run_log "$DEV")" "user:simftp, password:******"
e2e_expect_text "$(e2e_run_log "$DEV")" \
	"loading cmd: mkdir -p /tmp;ftpget -u 'simftp' -p '******' -- '127.0.0.1' /tmp/Program.bin 'images/Program.bin'"
for f in "$(e2e_run_log "$DEV")" "$(e2e_path "$DEV" /var/log/update.log)" "$E2E_STDOUT" "$E2E_STDERR" \
	"$(e2e_calls "$DEV")"; do
	e2e_expect_no_text "$f" "simpass"
done

# --- local directory: the run works on its own copy in RAM, the package where it lies stays as it was
e2e_run "$DEV" -- update -local /mnt/usb all -check
expect_checked
cmp "$PKG" "$(e2e_path "$DEV" /mnt/usb/Program.bin)" || e2e_fail "the local package changed"
e2e_expect_no_text "$E2E_STDOUT" "loading Program.bin...."
e2e_expect_eq 1 "$(fetch_tool_calls "$DEV" tftp)" "tftp calls so far"
e2e_expect_eq 1 "$(fetch_tool_calls "$DEV" ftpget)" "ftpget calls so far"
fetch_expect_only_guard "$DEV"

# --- a server without the package: three tries a second apart, then the fetch gives up
rm "$DEV/srv/Program.bin"
SECONDS=0
e2e_run "$DEV" -- update -tftp 127.0.0.1 all -check
e2e_expect_status 255
[ "$SECONDS" -ge 3 ] || e2e_fail "three failed tries took only ${SECONDS}s"
e2e_expect_eq 4 "$(fetch_tool_calls "$DEV" tftp)" "tftp calls (one earlier, three now)"
e2e_expect_text "$E2E_STDOUT" "load bin file failed! please try again!"
e2e_expect_eq 1 "$(grep -c '^Get remote bin file failed.$' "$E2E_STDOUT")" "'Get remote bin file failed.' lines (from the head read)"
e2e_expect_text "$E2E_STDOUT" "Failed to get Image head."
e2e_expect_text "$E2E_STDOUT" "load or update failed!,err is -1"
e2e_expect_no_text "$E2E_STDOUT" "done!"
# The failed check removes the run's temporary files, the progress file among them.
[ ! -e "$FETCHED" ] || e2e_fail "a failed fetch left /tmp/Program.bin"
[ ! -e "$(e2e_path "$DEV" /tmp/update_rate.log)" ] || e2e_fail "the progress file was left"
fetch_expect_only_guard "$DEV"
e2e_expect_service "$DEV" core running

# --- a fresh run without a server reboots although "-wait" was given
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --servers none)
e2e_run "$DEV" -- update -ftp 127.0.0.1 all -username simftp -password simpass -wait
e2e_expect_status 255
e2e_expect_text "$E2E_STDOUT" "load bin file failed! please try again!"
e2e_expect_text "$E2E_STDOUT" "Update failed. System reboot soon..."
e2e_expect_no_text "$E2E_STDOUT" "Update success"
e2e_expect_call "$DEV" "/tmp/reboot"
e2e_expect_service "$DEV" core running
for f in "$(e2e_run_log "$DEV")" "$(e2e_path "$DEV" /var/log/update.log)" "$E2E_STDOUT" "$E2E_STDERR" \
	"$(e2e_calls "$DEV")"; do
	e2e_expect_no_text "$f" "simpass"
done
