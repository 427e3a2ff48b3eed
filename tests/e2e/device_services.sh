#!/usr/bin/env bash
# The device's services run as processes that the device's pidof and killall
# find and end, the database stops through pg_ctl, and every call is logged.
. "$(dirname "$0")/lib/e2e.bash" "$@"

DEV=$(e2e_device --servers none)
e2e_wait_tools "$DEV"

# Untouched, every service still runs when the device shuts down.
e2e_sh "$DEV" 'pidof core; pidof daemon httpd; pidof postgres; pidof nosuchservice; echo "none: $?"'
e2e_expect_status 0
e2e_expect_grep "$E2E_STDOUT" '^[0-9]+$'
e2e_expect_grep "$E2E_STDOUT" '^[0-9]+ [0-9]+$'
e2e_expect_text "$E2E_STDOUT" "none: 1"
for s in core daemon httpd postgres postgres-backend; do e2e_expect_service "$DEV" "$s" running; done
e2e_expect_call "$DEV" "pidof core"
e2e_expect_call "$DEV" "pidof daemon httpd"

# The service stop of an update, command line for command line.
: > "$(e2e_calls "$DEV")"
e2e_sh "$DEV" '. /root/wait.sh
	killall -9 core daemon  httpd 2>>/var/log/update.log;pg_ctl stop -D /var/fs_disk/database -m fast
	echo "after stop: $(pidof core daemon httpd postgres | wc -w)"
	backend=$(pidof postgres)
	killall postgres
	wait_until "! alive $backend" || echo "the backend $backend still runs"
	echo "after killall: $(pidof postgres core | wc -w)"
	killall core; echo "again: $?"
	echo "pid file: $(test -e /var/fs_disk/database/postmaster.pid && echo left || echo removed)"
'
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "server stopped"
e2e_expect_text "$E2E_STDOUT" "after stop: 1"
e2e_expect_text "$E2E_STDOUT" "after killall: 0"
e2e_expect_text "$E2E_STDOUT" "again: 1"
e2e_expect_text "$E2E_STDOUT" "pid file: removed"
e2e_expect_text "$E2E_STDERR" "killall: core: no process killed"
for s in core daemon httpd postgres postgres-backend; do e2e_expect_service "$DEV" "$s" stopped; done
e2e_expect_call "$DEV" "killall -9 core daemon httpd"
e2e_expect_call "$DEV" "pg_ctl stop -D /var/fs_disk/database -m fast"
e2e_expect_call "$DEV" "killall postgres"
e2e_expect_no_call "$DEV" "pidof update"

# A device booted from a shell that ignores SIGINT and SIGQUIT (a background job, nohup, a CI
# runner) still has a database that the fast stop ends at once.
(
	trap '' INT QUIT
	e2e_sh "$DEV" 'pg_ctl stop -D /var/fs_disk/database -m fast; echo "fast stop: $?"'
)
e2e_expect_text "$E2E_STDOUT" "fast stop: 0"
e2e_expect_text "$E2E_STDOUT" "server stopped"
e2e_expect_service "$DEV" postgres stopped

# Every boot starts them again; a stop of a database that is down fails.
e2e_sh "$DEV" 'pg_ctl stop -D /var/fs_disk/database -m fast; pg_ctl stop -D /var/fs_disk/database -m fast; echo "second: $?"'
e2e_expect_text "$E2E_STDOUT" "second: 1"
e2e_expect_service "$DEV" core running
e2e_expect_service "$DEV" postgres stopped
e2e_expect_service "$DEV" postgres-backend running

# The instance guard's count: pidof by the name the tool was started under.
e2e_sh "$DEV" '. /root/wait.sh
	sleep 600 & a=$!
	sleep 600 & b=$!
	wait_until "named $a sleep && named $b sleep" || exit 90
	pidof sleep > /tmp/psResult; cat /tmp/psResult'
e2e_expect_status 0
e2e_expect_grep "$E2E_STDOUT" '^[0-9]+ [0-9]+$'
