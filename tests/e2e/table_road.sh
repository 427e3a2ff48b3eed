#!/usr/bin/env bash
# The -table road: the partition-table entry of /tmp/Program.bin that fits the device model is
# copied to /tmp/partition.img (entry 0, or entry 12 for RCX-Q900-T12@64 and RCX-Q900-T12@128), and
# the process ends with status 0 whatever happened, before the run log, the services or any
# transfer are touched.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"

e2e_pkg_build "$E2E_TMP/Program.bin" --set "entry 12.name=parttable_t12.bin" --set "entry 12.size=8K" \
	--set "entry 12.fill=random:12"
e2e_pkg_build "$E2E_TMP/Short.bin" # entries 0 to 8 only
e2e_pkg_entry "$E2E_TMP/Program.bin" 0 "$E2E_TMP/entry0"
e2e_pkg_entry "$E2E_TMP/Program.bin" 12 "$E2E_TMP/entry12"
cmp -s "$E2E_TMP/entry0" "$E2E_TMP/entry12" && e2e_fail "the two tables must differ"

DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
OUT=$(e2e_path "$DEV" /tmp/partition.img)

# table_run MODEL PACKAGE|- [WORD...]: one run of "update -table WORD..." on that model.
table_run() {
	local model=$1 pkg=$2
	shift 2
	printf '%s\n' "$model" > "$(e2e_path "$DEV" /proc/board_type)"
	rm -f "$OUT" "$(e2e_path "$DEV" /tmp/Program.bin)" "$(e2e_calls "$DEV")"
	[ "$pkg" = - ] || cp "$pkg" "$(e2e_path "$DEV" /tmp/Program.bin)"
	e2e_run "$DEV" -- update -table "$@"
	e2e_expect_status 0
	# Nothing else of a run happens.
	[ ! -e "$(e2e_run_log "$DEV")" ] || e2e_fail "$model: the run log was written"
	[ ! -e "$(e2e_path "$DEV" /tmp/update_rate.log)" ] || e2e_fail "$model: a progress file was written"
	e2e_expect_no_call "$DEV" ".*"
	e2e_expect_service "$DEV" core running
	e2e_expect_service "$DEV" postgres running
}

for row in SIM-NVR-X86:0 RCX-Q900-T12@64:12 RCX-Q900-T12@128:12 RCX-Q900-T12@640:0 RCX-Q900-T12@6:0 Unknown:0; do
	model=${row%:*}
	table_run "$model" "$E2E_TMP/Program.bin"
	cmp -s "$E2E_TMP/entry${row##*:}" "$OUT" || e2e_fail "$model: /tmp/partition.img is not entry ${row##*:}"
done

# The words after -table are not parsed: no transfer is made.
table_run RCX-Q900-T12@128 "$E2E_TMP/Program.bin" -tftp 127.0.0.1 all -bogus
cmp -s "$E2E_TMP/entry12" "$OUT" || e2e_fail "/tmp/partition.img is not entry 12"
[ ! -s "$DEV/out/http.access.log" ] && [ ! -s "$DEV/out/vsftpd.log" ] || e2e_fail "a transfer was made"

# No package, and a package without entry 12: nothing is extracted, the status is still 0.
table_run SIM-NVR-X86 -
[ ! -e "$OUT" ] || e2e_fail "/tmp/partition.img without a package"
e2e_expect_text "$E2E_STDOUT" "no entry table in /tmp/Program.bin, no partition table extracted"
table_run RCX-Q900-T12@64 "$E2E_TMP/Short.bin"
[ ! -e "$OUT" ] || e2e_fail "/tmp/partition.img without entry 12"
e2e_expect_text "$E2E_STDOUT" "partition table entry 12 is not in /tmp/Program.bin (9 entries)"
