# Checks of a whole "all" update in a simulated device, for the road_* and fault_* cases
# (sourced after e2e.bash and pkg.bash):
#
#   . "$(dirname "$0")/lib/road.bash"
#   road_pkg KIND                   echoes the path of a package of the standard description, made
#                                   once per case: enc (enciphered), plain, big (enciphered, with a
#                                   program image of 64 MiB, for faults that need time)
#   road_device [create options]    a fresh device holding the packages' public key (its folder)
#   road_expect_installed DEV [KIND]
#                                   kernel, program and activex partitions hold the images of the
#                                   package KIND (default enc: the standard bodies) byte for byte
#   road_expect_untouched DEV       the three partitions are as the device was made (kernel file
#                                   system without uImage, program and activex partitions zero)
#   road_expect_updated DEV KIND    the last run was an "all" update that succeeded: status 0, the
#                                   packaged updater's report, one history record, progress 100,
#                                   services stopped, no key material left, the images written
#                                   (enc, big: deciphered by six aes_decrypt runs; plain: none)
#   road_expect_success DEV KIND [REBOOTS]
#                                   road_expect_updated, and the success line and REBOOTS (default 1)
#                                   reboot requests of a run without -wait
#   road_expect_failed DEV wait|check STATUS [REBOOTS]
#                                   the last run failed with STATUS (or one of "S1|S2"): "wait"
#                                   (started with -wait) says "Update failed. System reboot soon..."
#                                   and asks for the reboot all the same (REBOOTS times, default 1: a
#                                   packaged updater that fails asks as well), progress 101; "check"
#                                   (started with -check) says "load or update failed!,err is N", asks
#                                   for no reboot and leaves no progress file. Neither writes a
#                                   partition or a history record.
#   road_count FILE TEXT            lines of FILE holding TEXT (0 when FILE is missing)

road_pkg() {
	local kind=$1 out=$E2E_TMP/$1/Program.bin
	if [ ! -f "$out" ]; then
		mkdir -p "$E2E_TMP/$kind"
		case "$kind" in
		enc) e2e_pkg_build "$out" ;;
		plain) e2e_pkg_build "$out" --set package.encrypt= ;;
		big)
			head -c $((64 * 1024 * 1024 + 4321)) /dev/urandom > "$E2E_TMP/big/program.img"
			e2e_pkg_build "$out" --set "entry 4.file=$E2E_TMP/big/program.img" ;;
		*) e2e_fail "road_pkg: no package kind $kind" ;;
		esac
	fi
	echo "$out"
}

road_device() {
	e2e_pkg_key
	e2e_device --pubkey "$E2E_PKG_PUB" "$@"
}

road_count() {
	if [ -f "$1" ]; then grep -cF -- "$2" "$1" || true; else echo 0; fi
}

# road_part_image DEV N BODY: the first bytes of partition N equal the file BODY.
road_part_image() {
	cmp -s "$3" <(head -c "$(stat -c %s "$3")" "$(e2e_image "$1" "$2")")
}

road_expect_installed() {
	local dev=$1 kind=${2:-enc} body=$E2E_TMP/road.body
	e2e_pkg_body 3 "$body"
	e2e_ext4_cat "$(e2e_image "$dev" 3)" /uImage > "$body.written"
	cmp -s "$body" "$body.written" || e2e_fail "kernel partition: /uImage differs from the package's kernel"
	if [ "$kind" = big ]; then cp "$E2E_TMP/big/program.img" "$body"; else e2e_pkg_body 4 "$body"; fi
	road_part_image "$dev" 8 "$body" || e2e_fail "program partition differs from the package's program image"
	e2e_pkg_body 5 "$body"
	road_part_image "$dev" 6 "$body" || e2e_fail "activex partition differs from the package's activex image"
	rm -f "$body" "$body.written"
}

road_expect_untouched() {
	local dev=$1 n
	! e2e_ext4_ls "$(e2e_image "$dev" 3)" / | grep -qx uImage || e2e_fail "kernel partition written"
	for n in 8 6; do
		cmp -s -n $((6 * 1024 * 1024)) "$(e2e_image "$dev" "$n")" /dev/zero || e2e_fail "partition $n written"
	done
}

road_expect_success() {
	local dev=$1 kind=$2 reboots=${3:-1}
	road_expect_updated "$dev" "$kind"
	e2e_expect_text "$E2E_STDOUT" "Update success. System reboot now... function sleep(3)"
	e2e_expect_eq "$reboots" "$(grep -cx /tmp/reboot "$(e2e_calls "$dev")")" "reboot requests"
}

road_expect_updated() {
	local dev=$1 kind=$2 out=$E2E_STDOUT log hist
	log=$(e2e_run_log "$dev")
	hist=$(e2e_path "$dev" /var/runtime/log/update_record.log)
	e2e_expect_status 0
	# The packaged updater reports the images, the fresh run the end of the update.
	e2e_expect_text "$out" "update all success!"
	e2e_expect_no_text "$out" "Update failed"
	e2e_expect_text "$out" "] 100%"
	e2e_expect_text "$log" "update done!"
	# One history record: the installed and the new inner version, then the date.
	e2e_expect_eq 3 "$(wc -l < "$hist")" "lines of the history log"
	e2e_expect_eq "Previous Verion: NVRX86SIMSTD01-V1.0.0" "$(sed -n 1p "$hist")" "history line 1"
	e2e_expect_eq "Upgraded Verion: NVRX86SIMSTD01-V1.0.1" "$(sed -n 2p "$hist")" "history line 2"
	e2e_expect_eq 100 "$(cat "$(e2e_path "$dev" /tmp/update_rate.log)")" "progress file"
	e2e_expect_service "$dev" core stopped
	e2e_expect_service "$dev" postgres stopped
	[ ! -e "$(e2e_path "$dev" /var/tmp/update_keyfac)" ] || e2e_fail "key-factor file left behind"
	case "$kind" in
	enc|big)
		e2e_expect_eq 6 "$(road_count "$log" "To decrypt -f")" "decryption runs"
		e2e_expect_eq 6 "$(road_count "$out" "dec completed")" "completed decryption runs" ;;
	plain)
		e2e_expect_eq 0 "$(road_count "$log" "To decrypt -f")" "decryption runs" ;;
	esac
	road_expect_installed "$dev" "$kind"
}

road_expect_failed() {
	local dev=$1 mode=$2 status=$3 reboots=${4:-1} out=$E2E_STDOUT rate
	rate=$(e2e_path "$dev" /tmp/update_rate.log)
	case "|$status|" in
	*"|$E2E_STATUS|"*) ;;
	*) e2e_fail "exit status: expected $status, got $E2E_STATUS" ;;
	esac
	status=$E2E_STATUS
	e2e_expect_no_text "$out" "Update success"
	e2e_expect_no_text "$out" "update all success!"
	case "$mode" in
	wait)
		e2e_expect_text "$out" "Update failed. System reboot soon..."
		e2e_expect_text "$(e2e_run_log "$dev")" "Update failed. System reboot soon..."
		e2e_expect_eq "$reboots" "$(grep -cx /tmp/reboot "$(e2e_calls "$dev")")" "reboot requests"
		e2e_expect_eq 101 "$(cat "$rate")" "progress file" ;;
	check)
		e2e_expect_text "$out" "load or update failed!,err is $((status > 127 ? status - 256 : status))"
		e2e_expect_no_text "$out" "Update failed. System reboot soon..."
		e2e_expect_no_call "$dev" "/tmp/reboot|reboot"
		[ ! -e "$rate" ] || e2e_fail "progress file left after a failed check" ;;
	*) e2e_fail "road_expect_failed: no mode $mode" ;;
	esac
	[ ! -s "$(e2e_path "$dev" /var/runtime/log/update_record.log)" ] || e2e_fail "history record written"
	[ ! -e "$(e2e_path "$dev" /var/tmp/update_keyfac)" ] || e2e_fail "key-factor file left behind"
	road_expect_untouched "$dev"
}
