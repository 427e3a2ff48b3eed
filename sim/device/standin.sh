# Shared part of the device's stand-in programs (sourced by BusyBox sh).
#
# Every stand-in appends one line to the call log: its name and its arguments.
# Its behaviour is set per test through files in /etc/sim:
#   NAME.exit   exit status of every call (default 0)
#   NAME.fail   number of the next calls that fail with status 1; counted down
#   NAME.delay  seconds to wait before answering (slowness)

SIM_LOG=/var/sim/calls.log
SIM_ETC=/etc/sim

sim_log() {
	printf '%s\n' "$*" >> "$SIM_LOG"
}

sim_setting() {
	[ -s "$SIM_ETC/$1" ] && head -n 1 "$SIM_ETC/$1"
}

sim_delay() {
	d=$(sim_setting "$1.delay") && sleep "$d"
	return 0
}

# Exit status this call should end with: 1 while NAME.fail counts down, else
# NAME.exit, else 0.
sim_status() {
	n=$(sim_setting "$1.fail")
	if [ -n "$n" ] && [ "$n" -gt 0 ] 2>/dev/null; then
		echo $((n - 1)) > "$SIM_ETC/$1.fail"
		echo 1
		return
	fi
	s=$(sim_setting "$1.exit") || s=0
	echo "$s"
}
