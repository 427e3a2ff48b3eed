#!/usr/bin/env bash
# A second update started while one runs (its packaged updater taking its time) is refused: "Update
# is running, please wait.", status 255, no reboot; and it leaves the run log of the running update
# alone, which still holds that run's whole story from its first line to its last.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/install_checks.bash"

printf '#!/bin/sh\nsleep 5\nexit 0\n' > "$E2E_TMP/slow.sh"
e2e_pkg_build "$E2E_TMP/Program.bin" --set "entry 8.file=$E2E_TMP/slow.sh"
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
cp "$E2E_TMP/Program.bin" "$DEV/srv/"

# The second start comes once the first has handed the package to its (slow) packaged updater.
e2e_sh "$DEV" '
	update -tftp 127.0.0.1 all -wait > /tmp/first.out 2>&1 & first=$!
	n=0
	until grep -qx 20 /tmp/update_rate.log 2>/dev/null || [ $n -ge 300 ]; do usleep 100000; n=$((n + 1)); done
	pidof busybox > /tmp/updater.pid
	update -tftp 127.0.0.1 all > /tmp/second.out 2>&1; echo $? > /tmp/second.status
	pidof busybox > /tmp/updater.pid.after
	wait $first; echo $? > /tmp/first.status'
e2e_expect_status 0
[ -s "$(e2e_path "$DEV" /tmp/updater.pid)" ] || e2e_fail "the packaged updater did not run when the second update started"
e2e_expect_eq "$(cat "$(e2e_path "$DEV" /tmp/updater.pid)")" "$(cat "$(e2e_path "$DEV" /tmp/updater.pid.after)")" \
	"packaged updater still running after the second start"
e2e_expect_eq 255 "$(cat "$(e2e_path "$DEV" /tmp/second.status)")" "status of the second update"
e2e_expect_text "$(e2e_path "$DEV" /tmp/second.out)" "Update is running, please wait."
e2e_expect_eq 0 "$(cat "$(e2e_path "$DEV" /tmp/first.status)")" "status of the first update"
e2e_expect_no_call "$DEV" "(/tmp/)?reboot"
# The instance guard asked once, by the first run: the second start was refused before it got there
# (and before it relocated).
e2e_expect_calls "$DEV" 1 "pidof update"
# The run log is the first run's, whole: its start lines first, its last line at the end, nothing of
# the second start.
LOG=$(e2e_run_log "$DEV")
head -n 1 "$LOG" | grep -qF "Start update process: update -tftp 127.0.0.1 all -wait " ||
	e2e_fail "the run log no longer begins with the running update's start"
e2e_expect_eq 1 "$(grep -c "Start update process: " "$LOG")" "start lines in the run log"
e2e_expect_text "$LOG" "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/' all  -w -loop)"
e2e_expect_text "$LOG" "update done!"
