#!/usr/bin/env bash
# The road of one request over FTP: an enciphered package fetched with a user name and password, a
# plain one as the anonymous user (the built-in default). The password reaches ftpget but no log
# and no console. A wrong password fails the fetch: the run says so and asks for the reboot, also
# under -wait; under -check it asks for none.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"

# package | credentials | user name of the fetch | user in the server's log
ROWS=(
	"enc|-username simftp -password simpass|simftp|simftp"
	"plain||anonymous|ftp"
)
for row in "${ROWS[@]}"; do
	IFS='|' read -r kind cred user srvuser <<<"$row"
	DEV=$(road_device)
	cp "$(road_pkg "$kind")" "$DEV/srv/"
	# shellcheck disable=SC2086 # the credentials are words
	e2e_run "$DEV" -- update -ftp 127.0.0.1 all $cred
	road_expect_success "$DEV" "$kind"
	e2e_expect_text "$E2E_STDOUT" "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/' all  -w -loop)"
	e2e_expect_text "$(e2e_run_log "$DEV")" "loading cmd: mkdir -p /tmp;ftpget -u '$user' -p '******' -- '127.0.0.1' /tmp/Program.bin 'Program.bin'"
	e2e_expect_grep "$DEV/out/vsftpd.log" "\[$srvuser\] OK DOWNLOAD: Client \"127.0.0.1\", \"/Program.bin\", $(stat -c %s "$(road_pkg "$kind")") bytes"
	for f in "$E2E_STDOUT" "$E2E_STDERR" "$(e2e_run_log "$DEV")" "$(e2e_path "$DEV" /var/log/update.log)"; do
		e2e_expect_no_text "$f" simpass
	done
	[ ! -e "$(e2e_path "$DEV" /tmp/download_stat.log)" ] || e2e_fail "download status file after an FTP fetch"
done

# A wrong password: the server refuses the login at each of the three tries.
for mode in wait check; do
	DEV=$(road_device)
	cp "$(road_pkg enc)" "$DEV/srv/"
	e2e_run "$DEV" -- update -ftp 127.0.0.1 all -username simftp -password wrongpass "-$mode"
	road_expect_failed "$DEV" "$mode" 255
	e2e_expect_text "$E2E_STDOUT" "load bin file failed! please try again!"
	e2e_expect_eq 3 "$(road_count "$DEV/out/vsftpd.log" "[simftp] FAIL LOGIN")" "refused logins"
	e2e_expect_no_text "$(e2e_run_log "$DEV")" wrongpass
	e2e_expect_no_text "$E2E_STDOUT" wrongpass
done
