# Helpers of the refusal cases (sourced after e2e.bash):
#
#   refuse_disk_print DEV         a print of the device's partitions: the contents of the small ones,
#                                 the allocated blocks of the sparse program (8) and activex (6) images,
#                                 which any write (zeros included) allocates
#   refuse_expect_untouched DEV PRINT
#                                 the partitions are as PRINT shows them, and the call log names no
#                                 BIOS tool, loader, logo writer or eMMC writer
#   refuse_run_bg DEV [e2e_run args]   e2e_run in the background (devices of a case run side by side)
#   refuse_wait                   waits for every background run
#   refuse_use DEV                makes the last background run of DEV the one the checks look at

refuse_disk_print() {
	local dev=$1 n
	for n in 1 3 5 7; do
		printf '%s %s\n' "$n" "$(md5sum < "$(e2e_image "$dev" "$n")")"
	done
	for n in 6 8; do
		printf '%s %s\n' "$n" "$(stat -c %b "$(e2e_image "$dev" "$n")")"
	done
}

refuse_expect_untouched() {
	local dev=$1 before=$2 now
	now=$(refuse_disk_print "$dev")
	[ "$now" = "$before" ] || e2e_fail "partitions written: $(diff <(echo "$before") <(echo "$now") | tr '\n' ' ')"
	e2e_expect_no_grep "$(e2e_calls "$dev")" '^(h2offt|loadtools|flash_tool|mmcwrite)( |$)'
}

REFUSE_PIDS=()

refuse_run_bg() {
	local dev=$1
	(
		e2e_run "$@"
		echo "$E2E_STATUS" > "$dev/out/rc"
	) &
	REFUSE_PIDS+=($!)
}

refuse_wait() {
	local pid
	for pid in "${REFUSE_PIDS[@]}"; do wait "$pid"; done
	REFUSE_PIDS=()
}

refuse_use() {
	E2E_LAST_DEV=$1
	E2E_STDOUT=$1/out/stdout
	E2E_STDERR=$1/out/stderr
	E2E_STATUS=$(cat "$1/out/rc")
}
