#!/usr/bin/env bash
# Single images from a local folder in RAM: "-check" verifies the package and writes nothing; then
# "uImage", "program" and "activex" one after the other, each handed to the packaged updater with
# its own keyword, each writing its own partition only and no history record.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/install_checks.bash"

RECORD=/var/runtime/log/update_record.log
e2e_pkg_build "$E2E_TMP/Program.bin"
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --servers none)
PKG=$(e2e_path "$DEV" /tmp/pkg/Program.bin)
mkdir -p "$(dirname "$PKG")"

# --- -check: verified, nothing written, no service stopped, no reboot --------------------------
cp "$E2E_TMP/Program.bin" "$PKG"
e2e_run "$DEV" -- update -local /tmp/pkg all -check
e2e_expect_status 0
LOG=$(e2e_run_log "$DEV")
e2e_expect_text "$LOG" "Count sha256 over!"
e2e_expect_no_text "$LOG" "Launch update cmd"
e2e_expect_no_text "$LOG" "To decrypt"
e2e_expect_no_text "$LOG" "load or update failed"
e2e_expect_no_text "$E2E_STDOUT" "Update success"
e2e_expect_no_call "$DEV" "killall -9 core daemon httpd"
e2e_expect_no_call "$DEV" "pg_ctl stop .*"
e2e_expect_no_call "$DEV" "(/tmp/)?reboot"
for s in core daemon httpd postgres; do e2e_expect_service "$DEV" "$s" running; done
cmp -s "$E2E_TMP/Program.bin" "$PKG" || e2e_fail "-check changed the package"
[ ! -e "$(e2e_path "$DEV" /tmp/busybox)" ] || e2e_fail "-check unpacked the packaged updater"
e2e_expect_no_kernel "$DEV"
e2e_expect_blank "$DEV" 8
e2e_expect_blank "$DEV" 6
[ ! -e "$(e2e_path "$DEV" $RECORD)" ] || e2e_fail "-check wrote a history record"

# --- One image at a time ----------------------------------------------------------------------
# single_run WORD: a fresh run for one image word, with the pristine package in the folder.
single_run() {
	cp "$E2E_TMP/Program.bin" "$PKG"
	: > "$(e2e_calls "$DEV")"
	e2e_run "$DEV" -- update -local /tmp/pkg "$1" -wait
	e2e_expect_status 0
	LOG=$(e2e_run_log "$DEV")
	e2e_expect_text "$LOG" "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/pkg/' $1  -w -loop)"
	e2e_expect_text "$LOG" "Start update process: update -local /tmp/pkg/ $1 -w -loop "
	e2e_expect_text "$E2E_STDOUT" "update $1 success!"
	e2e_expect_no_text "$E2E_STDOUT" "update all success!"
	e2e_expect_text "$LOG" "update done!"
	e2e_expect_eq 100 "$(cat "$(e2e_path "$DEV" /tmp/update_rate.log)")" "progress file"
	e2e_expect_no_call "$DEV" "(/tmp/)?reboot"
	[ ! -e "$(e2e_path "$DEV" $RECORD)" ] || e2e_fail "a run of $1 alone wrote a history record"
}

e2e_pkg_body 4 "$E2E_TMP/body.program"
e2e_pkg_body 5 "$E2E_TMP/body.activex"

single_run uImage
e2e_expect_text "$LOG" "######## update uImage......"
e2e_expect_no_text "$LOG" "update program......"
e2e_expect_kernel "$DEV"
e2e_expect_blank "$DEV" 8
e2e_expect_blank "$DEV" 6

single_run program
e2e_expect_text "$LOG" "update program......"
e2e_expect_no_text "$LOG" "######## update uImage......"
e2e_expect_raw "$DEV" 8 "$E2E_TMP/body.program"
e2e_expect_blank "$DEV" 6

single_run activex
e2e_expect_text "$LOG" "update web oem activex & logo......"
e2e_expect_no_text "$LOG" "update program......"
e2e_expect_raw "$DEV" 6 "$E2E_TMP/body.activex"
