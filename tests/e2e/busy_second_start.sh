#!/usr/bin/env bash
# One update at a time. A first update is held at its service stop (the database stop waits until the
# case lets it go on) while second starts are made: by the tool's path, with an unknown word (stage
# 1), exactly like the first, with /tmp full; then held again in its packaged updater's own service
# stop while a second start is made, and in a second boot after the first one's parent (its RAM copy)
# was killed while its packaged updater runs on as an orphan. Each second start is refused with
# "Update is running, please wait." and 255 before it does anything: nothing in the call log, and
# /tmp/memupdate, /tmp/busybox and /tmp/Program.bin stay as they were. The first update then ends
# with 0 (its orphan in the second boot runs to its end), the partitions hold the package's images
# byte for byte, and the run log is the first update's, whole.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"
. "$(dirname "$0")/lib/install_checks.bash"
. "$(dirname "$0")/lib/busy.bash"

PKG=$(road_pkg enc)
DEV=$(road_device)
cp "$PKG" "$DEV/srv/"
busy_install "$DEV"
echo "1 2" > "$(e2e_path "$DEV" /etc/sim/pg_ctl.hold)"
e2e_sh "$DEV" '
	. /root/second.sh
	update -tftp 127.0.0.1 all -wait > /root/first.out 2>&1 & first=$!
	sim_wait_held pg_ctl 1 || exit 90
	second path /usr/bin/update -tftp 127.0.0.1 all -wait
	second word update -tftp 127.0.0.1 all zz
	second same update -tftp 127.0.0.1 all -wait
	# /tmp full: no room left for a single block.
	used=$(df -k /tmp | awk "NR == 2 { print \$3 }")
	mount -o remount,size=$((used + 256))k /tmp || exit 91
	dd if=/dev/zero of=/tmp/fill bs=4096 2>/dev/null
	dd if=/dev/zero of=/tmp/fill.last bs=1 2>/dev/null
	[ "$(df -k /tmp | awk "NR == 2 { print \$4 }")" = 0 ] || exit 92
	second full update -tftp 127.0.0.1 all -wait
	rm -f /tmp/fill /tmp/fill.last
	mount -o remount,size=2g /tmp || exit 93
	sim_release pg_ctl 1
	# The packaged updater at its own service stop.
	sim_wait_held pg_ctl 2 || exit 94
	updater_pids > /root/updater.pids
	second updater update -tftp 127.0.0.1 all -wait
	sim_release pg_ctl 2
	wait $first
	echo $? > /root/first.status'
e2e_expect_status 0

for name in path word same full updater; do
	busy_expect_refused "$DEV" "$name"
done
[ -s "$(e2e_path "$DEV" /root/updater.pids)" ] || e2e_fail "the packaged updater did not run at its service stop"

# The first update, untouched: status 0, the images byte for byte, its own run log from start to end.
e2e_expect_eq 0 "$(cat "$(e2e_path "$DEV" /root/first.status)")" "status of the first update"
e2e_expect_all_images "$DEV"
expect_first_log() { # DEV
	local log
	log=$(e2e_run_log "$1")
	head -n 1 "$log" | grep -qF "Start update process: update -tftp 127.0.0.1 all -wait " ||
		e2e_fail "the run log no longer begins with the first update's start"
	e2e_expect_eq 2 "$(grep -c "Start update process: " "$log")" "start lines (fresh run and packaged updater)"
	e2e_expect_text "$log" "Start update process: update -local /tmp/ all -w -loop "
	e2e_expect_text "$log" "update done!"
	e2e_expect_no_text "$log" "zz"
	e2e_expect_no_text "$log" "/usr/bin/update"
}
expect_first_log "$DEV"
e2e_expect_no_call "$DEV" "(/tmp/)?reboot"

# The first update's parent killed while its packaged updater runs: the orphan still holds the update.
DEV=$(road_device)
cp "$PKG" "$DEV/srv/"
busy_install "$DEV"
echo 2 > "$(e2e_path "$DEV" /etc/sim/pg_ctl.hold)"
e2e_sh "$DEV" '
	. /root/second.sh
	update -tftp 127.0.0.1 all -wait > /root/first.out 2>&1 & first=$!
	sim_wait_held pg_ctl 2 || exit 90
	kill -9 $first
	wait $first
	echo $? > /root/first.status
	updater_pids > /root/updater.pids
	[ -s /root/updater.pids ] || exit 91
	second orphan update -tftp 127.0.0.1 all -wait
	sim_release pg_ctl 2
	n=0
	while [ -n "$(updater_pids)" ] && [ $n -lt 1200 ]; do usleep 100000; n=$((n + 1)); done
	[ -z "$(updater_pids)" ] || exit 92'
e2e_expect_status 0
e2e_expect_eq 137 "$(cat "$(e2e_path "$DEV" /root/first.status)")" "status of the killed parent"
busy_expect_refused "$DEV" orphan
e2e_expect_all_images "$DEV"
expect_first_log "$DEV"
