#!/usr/bin/env bash
# Hostile server directories, FTP user names and passwords reach tftp and ftpget as one intact
# argument each (the recorded arguments and the servers show them), a hostile server address is
# refused, and no fetch runs anything else: no reboot, no other stand-in.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/fetch.bash"

PKG=$E2E_TMP/Program.bin
e2e_pkg_build "$PKG"
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
fetch_record_tool "$DEV" tftp
fetch_record_tool "$DEV" ftpget
FETCHED=$(e2e_path "$DEV" /tmp/Program.bin)

# Each would run the device's reboot program if a shell read it as more than one word.
HOSTILE=(';reboot' '$(reboot)' '`reboot`' "q'\"&reboot|reboot" $'n\nreboot' '-v')
cp "$PKG" "$DEV/srv/Program.bin"
for v in "${HOSTILE[@]}"; do
	mkdir -p "$DEV/srv/$v"
	cp "$PKG" "$DEV/srv/$v/Program.bin"
done

# expect_arg I VALUE WHAT: argument I of the last recorded call is VALUE.
expect_arg() {
	[ "${FETCH_ARGS[$1]-}" = "$2" ] ||
		e2e_fail "$3: argument $1 is '$(printf %q "${FETCH_ARGS[$1]-}")', not '$(printf %q "$2")'"
}

# quoted WORD: WORD as one single-quoted shell word.
quoted() { local q="'\\''"; printf "'%s'" "${1//\'/$q}"; }

# expect_fetched: the last run verified the package it fetched and left it at /tmp/Program.bin.
expect_fetched() {
	e2e_expect_status 0
	e2e_expect_text "$(e2e_run_log "$DEV")" "Head DigSig is equal to DigSigResult!"
	cmp "$PKG" "$FETCHED" || e2e_fail "/tmp/Program.bin is not the package"
	rm -f "$FETCHED"
}

# --- server directories (-path), by TFTP and by FTP: the servers find the package in the directory
# of that very name
for v in "${HOSTILE[@]}"; do
	e2e_run "$DEV" -- update -tftp 127.0.0.1 all -path "$v" -check
	expect_fetched
	fetch_tool_args "$DEV" tftp
	expect_arg 2 "$v/Program.bin" "tftp -r"
	expect_arg 4 /tmp/Program.bin "tftp -l"
	# The logged command shows the directory as the one single-quoted word the shell was given.
	[[ "$v" == *$'\n'* ]] || e2e_expect_text "$(e2e_run_log "$DEV")" "tftp -g -r $(quoted "$v/Program.bin") -l"
done

# ftpget takes the remote file after "--", so a directory beginning with '-' stays a file name.
for v in "${HOSTILE[@]}"; do
	e2e_run "$DEV" -- update -ftp 127.0.0.1 all -username simftp -password simpass -path "$v" -check
	fetch_tool_args "$DEV" ftpget
	expect_arg 7 "$v/Program.bin" "ftpget remote file"
	case "$v" in
	*$'\n'*)
		# FTP carries no line end inside a file name: the server finds nothing, the fetch gives up.
		e2e_expect_status 255
		e2e_expect_text "$E2E_STDOUT" "load bin file failed! please try again!" ;;
	*)
		expect_fetched
		e2e_expect_text "$DEV/out/vsftpd.log" "OK DOWNLOAD: Client \"127.0.0.1\", \"/$v/Program.bin\"" ;;
	esac
done

# --- FTP user names and passwords
U1=';reboot$(reboot)`reboot`usr'
e2e_run "$DEV" -- update -ftp 127.0.0.1 all -username "$U1" -password simpass -check
e2e_expect_status 255
fetch_tool_args "$DEV" ftpget
expect_arg 1 "$U1" "ftpget -u"
e2e_expect_text "$DEV/out/vsftpd.log" "[$U1] FAIL LOGIN"

U2=$'-u\'"&|\nreboot'
P2=$'-p\'"&|\nreboot pw2'
e2e_run "$DEV" -- update -ftp 127.0.0.1 all -username "$U2" -password "$P2" -check
e2e_expect_status 255
fetch_tool_args "$DEV" ftpget
expect_arg 1 "$U2" "ftpget -u"
expect_arg 3 "$P2" "ftpget -p"

# A password the server takes: the FTP user's password on this device becomes a hostile one.
P1='-p;$(reboot)`reboot`'\''"&|pw1'
shadow=$DEV/etc/shadow
sed -i "s|^simftp:[^:]*:|simftp:$(printf '%s\n' "$P1" | openssl passwd -6 -salt e2epw -stdin):|" "$shadow"
e2e_run "$DEV" -- update -ftp 127.0.0.1 all -username simftp -password "$P1" -check
expect_fetched
fetch_tool_args "$DEV" ftpget
expect_arg 3 "$P1" "ftpget -p"
e2e_expect_text "$(e2e_run_log "$DEV")" "ftpget -u 'simftp' -p '******' --"
for f in "$(e2e_run_log "$DEV")" "$(e2e_path "$DEV" /var/log/update.log)" "$E2E_STDOUT" "$E2E_STDERR" \
	"$(e2e_calls "$DEV")"; do
	e2e_expect_no_text "$f" "pw1"
done

# --- a hostile server address is refused before any fetch
calls=$(fetch_tool_calls "$DEV" tftp)
e2e_run "$DEV" -- update -tftp '127.0.0.1;reboot' all -check
e2e_expect_status 255
e2e_expect_text "$E2E_STDOUT" "invalid remote address: 127.0.0.1;reboot"
e2e_expect_eq "$calls" "$(fetch_tool_calls "$DEV" tftp)" "tftp calls"

# Nothing but the instance guard was called in all these runs.
fetch_expect_only_guard "$DEV"
e2e_expect_eq 0 "$(wc -l < "$(e2e_path "$DEV" /var/sim/reboots)" 2>/dev/null || echo 0)" "reboots"
e2e_expect_service "$DEV" core running
