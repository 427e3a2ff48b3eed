# Shared part of the device's stand-in programs (sourced by BusyBox sh).
#
# Every stand-in appends one line to the call log: its name and its arguments.
# Its behaviour is set per test through files in /etc/sim:
#   NAME.exit   exit status of every call (default 0)
#   NAME.fail   number of the next calls that fail with status 1; counted down
#   NAME.delay  seconds to wait before answering (slowness)
#   NAME.hold   numbers of the calls of NAME that wait, once logged, until the
#               test lets them go on (1 the first; blank- or line-separated);
#               calls are counted in /var/sim/held/NAME.count (remove it to
#               count afresh). A held call N writes its process number into
#               /var/sim/held/NAME.N and goes on when that file is removed.
# For a test's own script in the device (after ". /usr/lib/sim/standin.sh"):
#   sim_wait_held NAME N [SECONDS]  0 once call N of NAME is held, 1 when it is
#                                   not within SECONDS (default 120)
#   sim_release NAME N              lets the held call N of NAME go on

SIM_LOG=/var/sim/calls.log
SIM_ETC=/etc/sim
SIM_HELD=/var/sim/held

# Every call is logged under its program's name (without a folder), then held
# when the test asks for it.
sim_log() {
	printf '%s\n' "$*" >> "$SIM_LOG"
	sim_hold "${1##*/}"
}

sim_hold() {
	[ -s "$SIM_ETC/$1.hold" ] || return 0
	local count=0 wanted
	mkdir -p "$SIM_HELD"
	[ -s "$SIM_HELD/$1.count" ] && count=$(cat "$SIM_HELD/$1.count")
	count=$((count + 1))
	echo "$count" > "$SIM_HELD/$1.count"
	for wanted in $(cat "$SIM_ETC/$1.hold"); do
		[ "$wanted" = "$count" ] || continue
		echo $$ > "$SIM_HELD/$1.$count.new" && mv "$SIM_HELD/$1.$count.new" "$SIM_HELD/$1.$count"
		while [ -e "$SIM_HELD/$1.$count" ]; do usleep 20000; done
	done
	return 0
}

sim_wait_held() {
	local polls=0 limit=$((${3:-120} * 50))
	while [ ! -e "$SIM_HELD/$1.$2" ]; do
		[ "$polls" -lt "$limit" ] || return 1
		usleep 20000
		polls=$((polls + 1))
	done
}

sim_release() {
	rm -f "$SIM_HELD/$1.$2"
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
