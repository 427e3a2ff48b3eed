# Faults staged inside a simulated device, for the fault_* cases (sourced after road.bash):
#
#   fault_tools DEV          installs /root/fault.sh in the device, shell helpers for device command
#                            lines (". /root/fault.sh"), made of the device's own tools only: those of
#                            e2e_wait_tools (wait_until, alive, named), and
#                              fsize FILE          its size in bytes (0 when missing)
#                              tree PID            PID and every process below it
#                              freeze PID          stops (SIGSTOP) PID's whole tree
#                              killtree PID        kills (SIGKILL) PID's whole tree
#                              hasproc COMM GLOB   a process named COMM whose command line (arguments
#                                                  joined by blanks) matches the shell pattern GLOB
#                              count COMM          sets n to the number of processes named COMM
#                              decrypting          the key-factor file is there and an aes_decrypt
#                                                  run has started (a second /tmp/busybox process)
#                              mounted DIR         a file system is mounted on DIR
#                              held TOOL           a call of TOOL is held by fault_hold
#                              served COMM         the numbers of the processes named COMM that serve
#                                                  a client (those not started by the device's boot)
#                            Patterns are written so that they do not match the command line that
#                            holds them (e.g. "*[a]es_decrypt*"). BusyBox dd splits its KEY=VALUE
#                            words in place: its command line reads "dd if FILE of DEV ...".
#   fault_act_run DEV POINT 'ACTION' [UPDATE ARGS...]
#                            one boot of DEV: a fresh update (default "-tftp 127.0.0.1 all -wait") is
#                            started, waited for until POINT (a shell condition of the device), then
#                            ACTION (device shell lines, output to $DEV/root/tmp/fault.state) runs
#                            while the update goes on; E2E_STDOUT and E2E_STATUS are the update's. A
#                            run that ends before POINT fails the case.
#   fault_kill_run DEV POINT [UPDATE ARGS...]
#                            one boot of DEV: a fresh update (default "-tftp 127.0.0.1 all -wait") is
#                            started, waited for until POINT (a shell condition of the device),
#                            stopped and killed with its whole process tree, and run again in the
#                            same boot, so that what the kill left (files, mounts, stopped services)
#                            is what the second run meets; the second run's output is E2E_STDOUT and
#                            its status E2E_STATUS. A first run that ends before POINT fails the
#                            case. What the first run left: $DEV/root/tmp/killed.out (its output),
#                            $DEV/root/tmp/killed.log (the run log at the kill),
#                            $DEV/root/tmp/killed.state (size of /tmp/Program.bin, the key-factor
#                            file, the mount on /mnt/image, the processes killed).
#   fault_server_gone_row "TRANSFER|SERVER|GONE"
#                            a fresh device and the enciphered 64 MiB package on its servers; once the
#                            device has received 8 MiB by TRANSFER (-tftp, -ftp), GONE "transfer" kills
#                            SERVER's process that serves it (the listener stays): the fetch is tried
#                            again and the update succeeds (the fetch tool ran twice: failed, then ok);
#                            "server" kills every SERVER process: every try fails (three failed runs),
#                            and the run fails, says so and asks for the reboot
#   fault_updater_entry OUT 'SHELL LINES'
#                            writes OUT, a packaged updater (for "entry 8.file=OUT") that first runs
#                            SHELL LINES (as /tmp/busybox, with the relaunch's arguments in "$@") and
#                            then becomes the tool: the tool's own build follows the script in the
#                            same file from byte 4096 on, is put in its place and executed
#   fault_tool_wrap DEV TOOL 'PATTERN' 'SHELL LINES'
#                            the device's TOOL (a BusyBox applet in /bin, the shell "sh" too) runs
#                            SHELL LINES at its first call whose arguments (joined by blanks) match
#                            the shell pattern PATTERN, then does its own work; /tmp/TOOL.fault
#                            records that call
#   fault_tool_runs DEV TOOL  the device's TOOL (a BusyBox applet in /bin) does its own work and
#                            records how each run ended, one line per run in /tmp/TOOL.runs: "ok"
#                            (status 0) or "failed"
#   fault_hold DEV TOOL 'PATTERN' ['SHELL LINES']
#                            the first call of TOOL (as fault_tool_wrap) that matches PATTERN runs
#                            SHELL LINES, then is held: it stops itself (SIGSTOP) before it does its
#                            own work, after marking /tmp/TOOL.held, so that "held TOOL" is a kill
#                            point that the run reaches and stays at, however fast the machine is.
#                            Holding "sh" on the command line of one of the tool's own children holds
#                            the run before that child starts
#   fault_kill_row "NAME|POINT|REACHED|UNREACHED" [SETUP ARGS...]
#                            a fresh device and the enciphered 64 MiB package on its servers;
#                            SETUP DEV ARGS... (e.g. fault_hold) when given;
#                            fault_kill_run at POINT; the first run's log holds REACHED and not
#                            UNREACHED (it was killed where meant); the second run installs the
#                            package (road_expect_updated) and asks for no reboot. NAME fetch: the
#                            package was not whole at the kill; decrypt: the key-factor file was
#                            there; kernel: the kernel partition was mounted.

fault_tools() {
	{
		e2e_wait_lines
		cat <<'SH'
fsize() { s=$(stat -c %s "$1" 2>/dev/null) || s=0; echo "$s"; }
# One pass over the process table, then the closure in memory: quick enough to catch short steps.
tree() {
	pairs=
	for st in /.procfs/[0-9]*/stat; do
		read -r pid _ _ ppid _ 2>/dev/null < "$st" && pairs="$pairs $pid:$ppid"
	done
	out=" $1 "
	grown=1
	while [ "$grown" = 1 ]; do
		grown=0
		for pp in $pairs; do
			case "$out" in
			*" ${pp%%:*} "*) ;;
			*" ${pp#*:} "*) out="$out${pp%%:*} "; grown=1 ;;
			esac
		done
	done
	echo $out
}
freeze() {
	kill -STOP $(tree "$1") 2>/dev/null
	kill -STOP $(tree "$1") 2>/dev/null
	return 0
}
killtree() {
	all=$(tree "$1")
	kill -KILL $all 2>/dev/null
	echo "killed: $all"
}
hasproc() {
	for st in /.procfs/[0-9]*/stat; do
		read -r pid comm _ 2>/dev/null < "$st" || continue
		[ "$comm" = "($1)" ] || continue
		line=$(tr '\000' ' ' 2>/dev/null < "/.procfs/$pid/cmdline") || continue
		case "$line" in $2) return 0 ;; esac
	done
	return 1
}
count() {
	n=0
	for st in /.procfs/[0-9]*/stat; do
		read -r _ comm _ 2>/dev/null < "$st" && [ "$comm" = "($1)" ] && n=$((n + 1))
	done
	return 0
}
decrypting() {
	[ -e /var/tmp/update_keyfac ] && count busybox && [ "$n" -ge 2 ]
}
served() {
	for st in /.procfs/[0-9]*/stat; do
		read -r pid comm _ ppid _ 2>/dev/null < "$st" || continue
		[ "$comm" = "($1)" ] && [ "$ppid" != 1 ] && echo "$pid"
	done
	return 0
}
mounted() {
	while read -r _ mnt _; do
		[ "$mnt" = "$1" ] && return 0
	done < /proc/mounts
	return 1
}
held() { [ -e "/tmp/$1.held" ]; }
SH
	} > "$(e2e_path "$1" /root/fault.sh)"
}

fault_act_run() {
	local dev=$1 point=$2 action=$3
	shift 3
	local args="${*:--tftp 127.0.0.1 all -wait}"
	fault_tools "$dev"
	e2e_sh "$dev" ". /root/fault.sh
		update $args &
		top=\$!
		until $point; do alive \$top || break; done
		alive \$top || { echo missed > /tmp/fault.state; wait; exit 99; }
		{ $action; } > /tmp/fault.state 2>&1
		wait \$top"
	[ "$(cat "$(e2e_path "$dev" /tmp/fault.state)")" != missed ] || e2e_fail "the run ended before: $point"
}

fault_kill_run() {
	local dev=$1 point=$2
	shift 2
	local args="${*:--tftp 127.0.0.1 all -wait}"
	fault_tools "$dev"
	e2e_sh "$dev" ". /root/fault.sh
		update $args > /tmp/killed.out 2>&1 &
		top=\$!
		until $point; do alive \$top || break; done
		alive \$top || { echo missed > /tmp/killed.state; wait; exit 99; }
		freeze \$top
		{
			echo \"package \$(fsize /tmp/Program.bin)\"
			[ ! -e /var/tmp/update_keyfac ] || echo 'key-factor file'
			grep ' /mnt/image ' /proc/mounts
			killtree \$top
		} > /tmp/killed.state
		wait
		cp /var/runtime/log/update.log /tmp/killed.log
		update $args"
	[ "$(cat "$(e2e_path "$dev" /tmp/killed.state)")" != missed ] || e2e_fail "the first run ended before: $point"
}

fault_kill_row() {
	local point cond reached unreached dev state pkg size
	IFS='|' read -r point cond reached unreached <<<"$1"
	shift
	pkg=$(road_pkg big)
	dev=$(road_device)
	cp "$pkg" "$dev/srv/"
	[ $# -eq 0 ] || "$1" "$dev" "${@:2}"
	fault_kill_run "$dev" "$cond"
	state=$(e2e_path "$dev" /tmp/killed.state)
	e2e_expect_grep "$state" "^killed: [0-9]+ [0-9]+"
	e2e_expect_text "$(e2e_path "$dev" /tmp/killed.log)" "$reached"
	e2e_expect_no_text "$(e2e_path "$dev" /tmp/killed.log)" "$unreached"
	case "$point" in
	fetch)
		size=$(sed -n 's/^package //p' "$state")
		[ "$size" -lt "$(stat -c %s "$pkg")" ] || e2e_fail "the package was fetched whole before the kill" ;;
	decrypt)
		e2e_expect_text "$state" "key-factor file" ;;
	kernel)
		e2e_expect_text "$state" "/dev/sda3 /mnt/image" ;;
	esac
	road_expect_updated "$dev" big
	e2e_expect_no_call "$dev" "/tmp/reboot"
}

fault_updater_entry() {
	local out=$1 lines=$2
	{
		printf '#!/bin/sh\n%s\n' "$lines"
		printf '%s\n' 'dd if="$0" of=/tmp/busybox.real bs=4096 skip=1 2>/dev/null &&' \
			'chmod +x /tmp/busybox.real && mv -f /tmp/busybox.real /tmp/busybox && exec /tmp/busybox "$@"' \
			'exit 127'
	} > "$out"
	local pad=$((4096 - $(stat -c %s "$out") - 1))
	[ "$pad" -ge 0 ] || e2e_fail "fault_updater_entry: script too long"
	{ head -c "$pad" /dev/zero | tr '\0' '#'; echo; cat "$E2E_UPDATE"; } >> "$out"
}

# The script on standard input takes the place of the device's /bin/TOOL, a BusyBox applet link. It
# is run by BusyBox itself, so that a wrapper of the shell does not start itself.
fault_tool_script() {
	local bin
	bin=$(e2e_path "$1" "/bin/$2")
	[ -L "$bin" ] || e2e_fail "${FUNCNAME[1]}: /bin/$2 is no applet link"
	rm -f "$bin"
	cat > "$bin"
	chmod 0755 "$bin"
}

fault_tool_wrap() {
	local dev=$1 tool=$2 pattern=$3 lines=$4
	fault_tool_script "$dev" "$tool" <<SH
#!/bin/busybox sh
case " \$* " in
$pattern)
	if [ ! -e /tmp/$tool.fault ]; then
		echo "\$*" > /tmp/$tool.fault
		$lines
	fi ;;
esac
exec /bin/busybox $tool "\$@"
SH
}

fault_tool_runs() {
	local dev=$1 tool=$2
	fault_tool_script "$dev" "$tool" <<SH
#!/bin/busybox sh
s=0
/bin/busybox $tool "\$@" || s=\$?
if [ "\$s" = 0 ]; then echo ok; else echo failed; fi >> /tmp/$tool.runs
exit "\$s"
SH
}

fault_hold() {
	local dev=$1 tool=$2 pattern=$3 lines=${4:-:}
	fault_tool_wrap "$dev" "$tool" "$pattern" "$lines
		echo held > /tmp/$tool.held
		kill -STOP \$\$"
}

fault_server_gone_row() {
	local transfer server gone dev victims tool runs
	IFS='|' read -r transfer server gone <<<"$1"
	dev=$(road_device)
	cp "$(road_pkg big)" "$dev/srv/"
	case "$transfer" in
	-tftp) tool=tftp ;;
	-ftp) tool=ftpget ;;
	*) e2e_fail "fault_server_gone_row: $transfer" ;;
	esac
	fault_tool_runs "$dev" "$tool"
	case "$gone" in
	transfer) victims="\$(served $server)" ;;
	server) victims="\$(pidof $server)" ;;
	*) e2e_fail "fault_server_gone_row: $gone" ;;
	esac
	fault_act_run "$dev" '[ $(fsize /tmp/Program.bin) -gt 8388608 ]' "v=$victims; echo killed \$v; kill -9 \$v" \
		"$transfer" 127.0.0.1 all -wait
	e2e_expect_grep "$(e2e_path "$dev" /tmp/fault.state)" "^killed [0-9]+"
	runs=$(e2e_path "$dev" "/tmp/$tool.runs")
	[ -f "$runs" ] || e2e_fail "/bin/$tool never ran"
	runs=$(paste -sd ' ' "$runs")
	case "$gone" in
	transfer)
		e2e_expect_eq "failed ok" "$runs" "runs of $tool"
		road_expect_updated "$dev" big
		e2e_expect_no_call "$dev" /tmp/reboot ;;
	server)
		e2e_expect_eq "failed failed failed" "$runs" "runs of $tool"
		road_expect_failed "$dev" wait 255
		e2e_expect_text "$E2E_STDOUT" "load bin file failed! please try again!"
		e2e_expect_service "$dev" core running ;;
	esac
	if [ "$transfer" = -ftp ]; then
		e2e_expect_eq "$([ "$gone" = transfer ] && echo 1 || echo 0)" \
			"$(road_count "$dev/out/vsftpd.log" "OK DOWNLOAD")" "whole downloads"
	fi
}
