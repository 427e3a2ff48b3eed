# Helpers of the fetch cases (sourced after e2e.bash):
#
#   fetch_record_tool DEV NAME      the device's /bin/NAME (a BusyBox applet such as tftp or ftpget)
#                                   records the arguments of every call before the applet runs
#   fetch_tool_calls DEV NAME       number of recorded calls of NAME
#   fetch_tool_args DEV NAME        sets FETCH_ARGS to the arguments of the last recorded call of NAME,
#                                   each exactly as the program received it
#   fetch_keep_stat DEV             puts a long text into /tmp/download_stat.log (root's file, as an
#                                   earlier run leaves it) and makes the device's rm copy the status
#                                   file to /tmp/download_stat.keep before it removes it: the text a
#                                   run wrote last stays readable there when the run removes the file
#   fetch_kept_stat DEV             that text
#   fetch_expect_only_guard DEV     the call log holds nothing but the instance guard's "pidof update"
#                                   (no reboot, writer, loader or other stand-in)

FETCH_ARGS=()

fetch_record_tool() {
	local dev=$1 name=$2 bin
	bin=$(e2e_path "$dev" "/bin/$name")
	rm -f "$bin"
	cat > "$bin" <<EOF
#!/bin/sh
d=/var/sim/argv
mkdir -p \$d
n=\$(ls \$d | wc -l)
printf '%s\\0' "\$@" > "\$d/\$(printf %03d \$((n + 1)))-$name"
exec /bin/busybox $name "\$@"
EOF
	chmod 0755 "$bin"
}

fetch_tool_calls() {
	local dir
	dir=$(e2e_path "$1" /var/sim/argv)
	find "$dir" -name "*-$2" 2>/dev/null | wc -l
}

fetch_tool_args() {
	local last
	last=$(find "$(e2e_path "$1" /var/sim/argv)" -name "*-$2" 2>/dev/null | sort | tail -n 1)
	[ -n "$last" ] || e2e_fail "no call of $2 recorded"
	mapfile -d '' -t FETCH_ARGS < "$last"
}

fetch_keep_stat() {
	local bin
	rm -f "$(e2e_path "$1" /tmp/download_stat.keep)"
	printf 'Stat:99999,DownladRate:99999 left by an earlier run' > "$(e2e_path "$1" /tmp/download_stat.log)"
	# (A second name on the file would not do: the run writes the status file only as a file with one.)
	bin=$(e2e_path "$1" /bin/rm)
	rm -f "$bin"
	cat > "$bin" <<'EOF'
#!/bin/sh
for a in "$@"; do
	if [ "$a" = /tmp/download_stat.log ] && [ -f "$a" ]; then
		cat "$a" > /tmp/download_stat.keep
	fi
done
exec /bin/busybox rm "$@"
EOF
	chmod 0755 "$bin"
}

fetch_kept_stat() { cat "$(e2e_path "$1" /tmp/download_stat.keep)"; }

fetch_expect_only_guard() {
	local other
	other=$(grep -vx 'pidof update' "$(e2e_calls "$1")" || true)
	[ -z "$other" ] || e2e_fail "calls besides the instance guard: $(tr '\n' ';' <<<"$other")"
}
