#!/usr/bin/env bash
# The instance guard by name, beside the run lock: while another program named "update" runs (one that
# holds no run lock), a start of `update` is refused by the guard once it runs from RAM: "Update is
# running, please wait." alone, 255, its one call "pidof update", and the run log of the last run left
# as it was. Without such a program the same start runs (here a -check, which ends 0 and reboots
# nothing), so it is the guard that refused.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"

DEV=$(road_device)
cp "$(road_pkg enc)" "$DEV/srv/"
# A program named "update" that says when it runs and then waits until it is told to end.
printf '#!/bin/sh\necho ready > /root/other.ready\nread line < /root/other.end\n' > "$(e2e_path "$DEV" /root/update)"
chmod 0755 "$(e2e_path "$DEV" /root/update)"
echo "the last run's log" > "$(e2e_run_log "$DEV")"
e2e_sh "$DEV" '
	mkfifo /root/other.ready /root/other.end
	/root/update & other=$!
	read line < /root/other.ready
	pidof update > /root/other.pidof
	calls=$(wc -l < /var/sim/calls.log)
	update -tftp 127.0.0.1 all -check > /root/start.out 2>&1
	echo $? > /root/start.status
	tail -n +$((calls + 1)) /var/sim/calls.log > /root/start.calls
	echo end > /root/other.end
	wait $other'
e2e_expect_status 0
[ -s "$(e2e_path "$DEV" /root/other.pidof)" ] || e2e_fail "the other program is not seen as update"
e2e_expect_eq 255 "$(cat "$(e2e_path "$DEV" /root/start.status)")" "status of the start beside another update"
e2e_expect_eq "Update is running, please wait." "$(cat "$(e2e_path "$DEV" /root/start.out)")" \
	"output of the start beside another update"
e2e_expect_eq "pidof update" "$(cat "$(e2e_path "$DEV" /root/start.calls)")" "calls of the start beside another update"
e2e_expect_eq "the last run's log" "$(cat "$(e2e_run_log "$DEV")")" "the run log beside another update"
[ -f "$(e2e_path "$DEV" /var/log/update.lock)" ] || e2e_fail "the start did not take the run lock first"

# The other program gone, the same start runs.
e2e_run "$DEV" -- update -tftp 127.0.0.1 all -check
e2e_expect_status 0
e2e_expect_no_text "$E2E_STDOUT" "Update is running, please wait."
e2e_expect_no_call "$DEV" "(/tmp/)?reboot"
