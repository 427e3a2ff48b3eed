# Harness of the end-to-end cases (sourced by every tests/e2e/*.sh):
#
#   . "$(dirname "$0")/lib/e2e.bash" "$@"
#
# The case is started as: bash CASE.sh UPDATE_BIN LIBDRIVER SOURCE_DIR [TOOLS_DIR]
# (CTest passes them; see tests/e2e/CMakeLists.txt). Without root the case is
# skipped (exit 77). Every device a case makes lives in one temporary folder
# that is destroyed when the case ends, passed or failed; a loop device or a
# mount left behind fails the case. E2E_KEEP=1 keeps the folder for a look.
#
# Devices and runs:
#   DEV=$(e2e_device [simdev create options])   a fresh device (its folder)
#   e2e_run DEV [--stdin FILE] [--timeout S] -- CMD [ARG...]
#                                               boots DEV, runs CMD in it; sets
#                                               E2E_STATUS, E2E_STDOUT, E2E_STDERR
#   e2e_sh DEV 'SHELL LINE'                     e2e_run DEV -- sh -c 'SHELL LINE'
#
# Where things are (host paths):
#   e2e_path DEV /device/path     a file of the device
#   e2e_image DEV N               image file of partition N (e.g. 8: sda8)
#   e2e_run_log DEV               the tool's run log /var/runtime/log/update.log
#                                 (with --runtime-mounted: a copy out of partition 7)
#   e2e_calls DEV                 the call log /var/sim/calls.log
#   $DEV/srv                      files served by TFTP, FTP and HTTP
#   $DEV/out/services             "NAME running|stopped" at the end of the last run
#   $DEV/out/http.access.log, vsftpd.log, fault.log   server logs
#
# Checks (each fails the case with a message and the last run's output):
#   e2e_expect_status N
#   e2e_expect_text FILE TEXT     / e2e_expect_no_text FILE TEXT      fixed text
#   e2e_expect_grep FILE ERE      / e2e_expect_no_grep FILE ERE       extended regexp
#   e2e_expect_call DEV ERE       / e2e_expect_no_call DEV ERE        a whole call-log line
#   e2e_expect_service DEV NAME running|stopped
#   e2e_expect_eq EXPECTED ACTUAL WHAT
#   e2e_fail MESSAGE
# Helpers:
#   e2e_defer 'SHELL LINE'         run when the case ends (before its devices go)
#   e2e_ext4_cat IMAGE PATH        a file of an ext4 partition image
#   e2e_ext4_ls IMAGE PATH         names in a folder of an ext4 partition image
#   e2e_wait_tools DEV             installs /root/wait.sh in the device, shell helpers for its
#                                  command lines (". /root/wait.sh") that wait for an event:
#                                    wait_until 'CONDITION' [SECONDS]  0 once the shell CONDITION
#                                                  holds, 1 when it does not within SECONDS
#                                                  (default 120)
#                                    alive PID     PID runs (is neither gone nor a zombie)
#                                    named PID NAME  PID has executed the program NAME (its
#                                                  process name is NAME)

set -euo pipefail

E2E_UPDATE=$(readlink -f "${1:?usage: CASE.sh UPDATE_BIN LIBDRIVER SOURCE_DIR [TOOLS_DIR]}")
E2E_DRIVER=$(readlink -f "${2:?}")
E2E_SRC=$(readlink -f "${3:?}")
E2E_TOOLS=${4:+$(readlink -f "$4")}
E2E_CASE=$(basename "$0" .sh)
SIMDEV=$E2E_SRC/sim/simdev

if [ "$(id -u)" != 0 ]; then
	echo "SKIP: $E2E_CASE needs root (namespaces, mounts, loop devices)"
	exit 77
fi

E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/e2e-$E2E_CASE.XXXXXX")
E2E_STATUS=
E2E_STDOUT=
E2E_STDERR=
E2E_LAST_DEV=
E2E_DEFER=()

# e2e_defer 'SHELL LINE': run when the case ends, before the devices go.
e2e_defer() { E2E_DEFER+=("$1"); }

e2e_cleanup() {
	local status=$? d leaks=0 c
	trap - EXIT
	for c in "${E2E_DEFER[@]}"; do eval "$c" || true; done
	for d in "$E2E_TMP"/dev*/; do
		[ -f "$d/.simdev" ] || continue
		if ! "$SIMDEV" check "$d" >&2; then
			echo "FAIL: $E2E_CASE: device ${d%/} left loop devices or mounts behind" >&2
			leaks=1
		fi
	done
	if [ "${E2E_KEEP:-0}" = 1 ]; then
		echo "kept: $E2E_TMP" >&2
	else
		for d in "$E2E_TMP"/dev*/; do
			[ -f "$d/.simdev" ] && "$SIMDEV" destroy "$d"
		done
		rm -rf --one-file-system -- "$E2E_TMP"
	fi
	if [ "$leaks" = 1 ] && [ "$status" = 0 ]; then
		status=1
	fi
	[ "$status" != 0 ] || echo "PASS: $E2E_CASE"
	exit "$status"
}
trap e2e_cleanup EXIT

e2e_device() {
	local dev
	dev=$(mktemp -d "$E2E_TMP/dev.XXXXXX")
	"$SIMDEV" create "$dev" --update "$E2E_UPDATE" --driver "$E2E_DRIVER" "$@" >&2
	echo "$dev"
}

e2e_run() {
	local dev=$1 stdin=/dev/null opts=()
	shift
	while [ $# -gt 0 ]; do
		case "$1" in
		--stdin) stdin=$2; shift ;;
		--timeout) opts+=(--timeout "$2"); shift ;;
		--) shift; break ;;
		*) break ;;
		esac
		shift
	done
	E2E_LAST_DEV=$dev
	E2E_STDOUT=$dev/out/stdout
	E2E_STDERR=$dev/out/stderr
	E2E_STATUS=0
	"$SIMDEV" run "$dev" "${opts[@]}" -- "$@" <"$stdin" >"$E2E_STDOUT" 2>"$E2E_STDERR" || E2E_STATUS=$?
	return 0
}

e2e_sh() {
	local dev=$1
	shift
	e2e_run "$dev" -- sh -c "$*"
}

e2e_path() { echo "$1/root$2"; }
e2e_image() { local disk; disk=$(. "$1/sim.conf"; echo "$SIM_DISK"); echo "$1/disk/$disk$2.img"; }
e2e_run_log() {
	# With --runtime-mounted the run log lies on partition 7: a copy is taken.
	if [ "$(. "$1/sim.conf"; echo "$SIM_RUNTIME_MOUNTED")" = 1 ]; then
		e2e_ext4_cat "$(e2e_image "$1" 7)" /log/update.log > "$1/out/run.log" || true
		echo "$1/out/run.log"
	else
		e2e_path "$1" /var/runtime/log/update.log
	fi
}
e2e_calls() { e2e_path "$1" /var/sim/calls.log; }

e2e_ext4_cat() { debugfs -R "cat $2" "$1" 2>/dev/null; }
e2e_ext4_ls() { debugfs -R "ls -l $2" "$1" 2>/dev/null | awk 'NF >= 9 { print $NF }'; }

# The helpers of e2e_wait_tools, as shell lines of the device.
e2e_wait_lines() {
	cat <<'SH'
wait_until() {
	polls=0
	until eval "$1"; do
		[ "$polls" -lt "$((${2:-120} * 50))" ] || return 1
		usleep 20000
		polls=$((polls + 1))
	done
}
alive() {
	read -r _ _ state _ 2>/dev/null < "/.procfs/$1/stat" && [ "$state" != Z ]
}
named() {
	read -r comm 2>/dev/null < "/.procfs/$1/comm" && [ "$comm" = "$2" ]
}
SH
}

e2e_wait_tools() { e2e_wait_lines > "$(e2e_path "$1" /root/wait.sh)"; }

e2e_show() {
	local f
	[ -n "$E2E_LAST_DEV" ] || return 0
	echo "--- last run in ${E2E_LAST_DEV}: status $E2E_STATUS" >&2
	for f in "$E2E_STDOUT" "$E2E_STDERR" "$(e2e_run_log "$E2E_LAST_DEV")" "$(e2e_calls "$E2E_LAST_DEV")"; do
		[ -s "$f" ] || continue
		echo "--- ${f#"$E2E_LAST_DEV"/} (last 40 lines)" >&2
		tail -n 40 "$f" >&2
	done
}

e2e_fail() {
	echo "FAIL: $E2E_CASE: $*" >&2
	e2e_show
	exit 1
}

e2e_expect_eq() {
	[ "$1" = "$2" ] || e2e_fail "$3: expected '$1', got '$2'"
}

e2e_expect_status() {
	[ "$E2E_STATUS" = "$1" ] || e2e_fail "exit status: expected $1, got $E2E_STATUS"
}

e2e_expect_text() {
	[ -f "$1" ] || e2e_fail "$1 does not exist"
	grep -qF -- "$2" "$1" || e2e_fail "'$2' not in ${1#"$E2E_TMP"/}"
}

e2e_expect_no_text() {
	[ ! -f "$1" ] || ! grep -qF -- "$2" "$1" || e2e_fail "'$2' unexpectedly in ${1#"$E2E_TMP"/}"
}

e2e_expect_grep() {
	[ -f "$1" ] || e2e_fail "$1 does not exist"
	grep -qE -- "$2" "$1" || e2e_fail "/$2/ not matched in ${1#"$E2E_TMP"/}"
}

e2e_expect_no_grep() {
	[ ! -f "$1" ] || ! grep -qE -- "$2" "$1" || e2e_fail "/$2/ unexpectedly matched in ${1#"$E2E_TMP"/}"
}

e2e_expect_call() {
	grep -qxE -- "$2" "$(e2e_calls "$1")" || e2e_fail "no call /$2/ in the call log"
}

e2e_expect_no_call() {
	! grep -qxE -- "$2" "$(e2e_calls "$1")" || e2e_fail "unexpected call /$2/ in the call log"
}

e2e_expect_service() {
	grep -qx "$2 $3" "$1/out/services" || e2e_fail "service $2 is not $3: $(tr '\n' ';' < "$1/out/services")"
}
