#!/usr/bin/env bash
# One update at a time, whatever stands at the run lock's name. With a folder (holding a file), a link
# to a file of another user, a 0644 file of another user or a FIFO at /var/log/update.lock, a first
# update replaces it by a private file of root, locks it and says so; held at its service stop, a
# second start by the tool's path is refused ("Update is running, please wait.", 255) and asks the
# device for nothing; the first then ends with 0 and its images are written. What the link led to is
# left as it was, and the folder is moved aside whole.
# With /var/log read-only and no lock file, two starts at once are both refused before they ask the
# device for anything, with a line naming the lock file and why; with a lock file already there, a
# read-only /var/log still lets it guard: a second start beside a held first one is refused as busy.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"
. "$(dirname "$0")/lib/install_checks.bash"
. "$(dirname "$0")/lib/busy.bash"

LOCK=/var/log/update.lock
PKG=$(road_pkg enc)

# A device holding the package, the helper and a first update to be held at its service stop.
lock_device() {
	local dev
	dev=$(road_device)
	cp "$PKG" "$dev/srv/"
	busy_install "$dev"
	echo 1 > "$(e2e_path "$dev" /etc/sim/pg_ctl.hold)"
	echo "$dev"
}

# plant DEV KIND: the bad lock file of that kind, made from outside as the device's root and uid 1000.
plant() {
	local dev=$1 kind=$2 lock victim
	lock=$(e2e_path "$dev" "$LOCK")
	victim=$(e2e_path "$dev" /root/victim)
	case "$kind" in
	folder) mkdir "$lock" && echo kept > "$lock/inside" ;;
	link) echo "not root's" > "$victim" && chown 1000:1000 "$victim" && chmod 0644 "$victim" && ln -s /root/victim "$lock" ;;
	other) echo "not root's" > "$lock" && chown 1000:1000 "$lock" && chmod 0644 "$lock" ;;
	fifo) mkfifo -m 0666 "$lock" ;;
	esac
}

# The first update, held at its service stop while the second start by path is made.
held_first_and_second() { # DEV
	e2e_sh "$1" '
		. /root/second.sh
		update -tftp 127.0.0.1 all -wait > /root/first.out 2>&1 & first=$!
		sim_wait_held pg_ctl 1 || exit 90
		second path /usr/bin/update -tftp 127.0.0.1 all -wait
		sim_release pg_ctl 1
		wait $first
		echo $? > /root/first.status'
	e2e_expect_status 0
}

# The name holds root's private lock file.
expect_private_lock() { # DEV
	local lock
	lock=$(e2e_path "$1" "$LOCK")
	[ -f "$lock" ] && [ ! -L "$lock" ] || e2e_fail "$LOCK is not a regular file afterwards"
	e2e_expect_eq "0 600 1" "$(stat -c '%u %a %h' "$lock")" "owner, mode and links of $LOCK"
}

for kind in folder link other fifo; do
	DEV=$(lock_device)
	plant "$DEV" "$kind"
	held_first_and_second "$DEV"
	busy_expect_refused "$DEV" path
	e2e_expect_eq 0 "$(cat "$(e2e_path "$DEV" /root/first.status)")" "status of the first update ($kind)"
	e2e_expect_all_images "$DEV"
	expect_private_lock "$DEV"
	FIRST=$(e2e_path "$DEV" /root/first.out)
	case "$kind" in
	folder)
		e2e_expect_grep "$FIRST" "^update lock $LOCK was a folder, moved to $LOCK\.[A-Za-z0-9]{6}$"
		ASIDE=$(sed -n "s|^update lock $LOCK was a folder, moved to ||p" "$FIRST")
		e2e_expect_eq kept "$(cat "$(e2e_path "$DEV" "$ASIDE/inside")")" "the file in the folder moved aside" ;;
	*)
		e2e_expect_text "$FIRST" "update lock $LOCK was not a private file of this user, made afresh" ;;
	esac
	if [ "$kind" = link ]; then
		VICTIM=$(e2e_path "$DEV" /root/victim)
		e2e_expect_eq "not root's" "$(cat "$VICTIM")" "the file the link led to"
		e2e_expect_eq "1000 644" "$(stat -c '%u %a' "$VICTIM")" "owner and mode of the file the link led to"
	fi
done

# Read-only /var/log (a read-only bind mount in the device's own mount namespace), no lock file: no
# lock can be had, and neither of two starts at once goes on.
DEV=$(lock_device)
e2e_sh "$DEV" '
	. /root/second.sh
	mount --bind /var/log /var/log && mount -o remount,bind,ro /var/log || exit 90
	second one update -tftp 127.0.0.1 all -wait & one=$!
	second two /usr/bin/update -tftp 127.0.0.1 all -wait & two=$!
	wait $one $two'
e2e_expect_status 0
for name in one two; do
	e2e_expect_eq 255 "$(cat "$(e2e_path "$DEV" "/root/second.$name.status")")" "status of the start ($name) on a read-only /var/log"
	e2e_expect_eq "update lock $LOCK cannot be made: Read-only file system" \
		"$(cat "$(e2e_path "$DEV" "/root/second.$name.out")")" "output of the start ($name) on a read-only /var/log"
done
e2e_expect_eq 0 "$(wc -l < "$(e2e_calls "$DEV")")" "calls made by the starts on a read-only /var/log"
e2e_expect_service "$DEV" core running
e2e_expect_service "$DEV" postgres running

# Read-only /var/log with root's lock file already there: it still guards. (The held first update is
# then ended: the commands that write the command log /var/log/update.log could not run.)
DEV=$(lock_device)
install -m 0600 /dev/null "$(e2e_path "$DEV" "$LOCK")"
e2e_sh "$DEV" '
	. /root/second.sh
	mount --bind /var/log /var/log && mount -o remount,bind,ro /var/log || exit 90
	update -tftp 127.0.0.1 all -wait > /root/first.out 2>&1 & first=$!
	sim_wait_held pg_ctl 1 || exit 91
	second path /usr/bin/update -tftp 127.0.0.1 all -wait
	kill -9 $first
	wait $first
	sim_release pg_ctl 1'
e2e_expect_status 0
busy_expect_refused "$DEV" path
