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
#   refuse_device ROW PACKAGE     a device for ROW serving the package file PACKAGE by TFTP and holding
#                                 it in /mnt/pkg: its folder in DEVS[ROW], its refuse_disk_print in
#                                 PRINTS[ROW] (associative arrays the case declares)
#   refuse_marking_updater OUT    a packaged updater (for "entry 8.file=OUT") that marks
#                                 /root/updater.ran and then becomes the tool (needs fault.bash)
#   refuse_expect_refused ROW STATUS TEXT...
#                                 the background run of ROW (made the one the checks look at) ended
#                                 with STATUS after the texts (on the console), launched no packaged
#                                 updater, did not succeed, unpacked no packaged updater to /tmp/busybox
#                                 and ran none (/root/updater.ran), and left the device untouched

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

refuse_device() {
	local dev
	dev=$(e2e_device --pubkey "$E2E_PKG_PUB")
	cp "$2" "$dev/srv/Program.bin"
	mkdir -p "$(e2e_path "$dev" /mnt/pkg)"
	cp "$2" "$(e2e_path "$dev" /mnt/pkg/Program.bin)"
	DEVS[$1]=$dev
	PRINTS[$1]=$(refuse_disk_print "$dev")
}

refuse_marking_updater() {
	fault_updater_entry "$1" 'touch /root/updater.ran'
}

refuse_expect_refused() {
	local row=$1 status=$2 text
	shift 2
	refuse_use "${DEVS[$row]}"
	e2e_expect_status "$status"
	for text in "$@"; do e2e_expect_text "$E2E_STDOUT" "$text"; done
	e2e_expect_no_text "$E2E_STDOUT" "Launch update cmd"
	e2e_expect_no_text "$E2E_STDOUT" "Update success"
	[ ! -e "$(e2e_path "${DEVS[$row]}" /tmp/busybox)" ] || e2e_fail "$row: a packaged updater was unpacked"
	[ ! -e "$(e2e_path "${DEVS[$row]}" /root/updater.ran)" ] || e2e_fail "$row: the packaged updater ran"
	refuse_expect_untouched "${DEVS[$row]}" "${PRINTS[$row]}"
}
