# Second starts beside a running update, for the busy_* cases (sourced after e2e.bash):
#
#   busy_install DEV             puts the device's side at /root/second.sh; a shell line in the device
#                                that sources it then has:
#                                  second NAME CMD...   makes a start (cut short after 60 s: one that is
#                                                       not refused would wait at a held service stop)
#                                                       and keeps its output, status and calls, and what
#                                                       it changed of /tmp/memupdate, /tmp/busybox and
#                                                       /tmp/Program.bin, in /root/second.NAME.*
#                                  updater_pids         the process numbers of the packaged updater (the
#                                                       program running as /tmp/busybox)
#   busy_expect_refused DEV NAME that start was refused before it did anything: 255, "Update is
#                                running, please wait." alone, no call, nothing of /tmp changed

busy_install() {
	cat > "$(e2e_path "$1" /root/second.sh)" <<'EOF'
. /usr/lib/sim/standin.sh
# Each file as it stands: its inode and its bytes ("none" when absent).
snapshot() {
	for f in /tmp/memupdate /tmp/busybox /tmp/Program.bin; do
		if [ -e "$f" ]; then echo "$f $(stat -c %i "$f") $(md5sum < "$f")"; else echo "$f none"; fi
	done
}
second() {
	name=$1
	shift
	before=$(snapshot)
	calls=$(wc -l < /var/sim/calls.log)
	timeout -s KILL 60 "$@" > "/root/second.$name.out" 2>&1
	echo $? > "/root/second.$name.status"
	after=$(snapshot)
	[ "$before" = "$after" ] || printf '%s\n--\n%s\n' "$before" "$after" > "/root/second.$name.changed"
	tail -n +$((calls + 1)) /var/sim/calls.log > "/root/second.$name.calls"
}
updater_pids() {
	for p in /.procfs/[0-9]*; do
		[ "$(readlink "$p/exe" 2>/dev/null)" = /tmp/busybox ] && echo "${p##*/}"
	done
	return 0
}
EOF
}

busy_expect_refused() {
	local dev=$1 name=$2
	e2e_expect_eq 255 "$(cat "$(e2e_path "$dev" "/root/second.$name.status")")" "status of the second start ($name)"
	e2e_expect_eq "Update is running, please wait." "$(cat "$(e2e_path "$dev" "/root/second.$name.out")")" \
		"output of the second start ($name)"
	[ ! -s "$(e2e_path "$dev" "/root/second.$name.calls")" ] ||
		e2e_fail "the second start ($name) called: $(cat "$(e2e_path "$dev" "/root/second.$name.calls")")"
	[ ! -e "$(e2e_path "$dev" "/root/second.$name.changed")" ] ||
		e2e_fail "the second start ($name) changed /tmp: $(cat "$(e2e_path "$dev" "/root/second.$name.changed")")"
}
