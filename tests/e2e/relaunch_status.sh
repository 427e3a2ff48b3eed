#!/usr/bin/env bash
# The fresh run hands the package to the updater it carries with the relaunch command line, and the
# packaged updater's exit status becomes the run's: a packaged updater that records its arguments
# and ends with status 3 fails the run with 3, and the fresh run installs nothing itself.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/install_checks.bash"

printf '#!/bin/sh\necho "$0 $*" > /tmp/updater.args\nexit 3\n' > "$E2E_TMP/updater.sh"
e2e_pkg_build "$E2E_TMP/Program.bin" --set "entry 8.file=$E2E_TMP/updater.sh"
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
cp "$E2E_TMP/Program.bin" "$DEV/srv/"
RELAUNCH="chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/' all  -w -loop"

e2e_run "$DEV" -- update -tftp 127.0.0.1 all -wait
e2e_expect_status 3
LOG=$(e2e_run_log "$DEV")
e2e_expect_text "$LOG" "after encode, szUpdatePara: all  -w"
e2e_expect_text "$LOG" "Launch update cmd ($RELAUNCH)"
e2e_expect_text "$E2E_STDOUT" "Launch update cmd ($RELAUNCH) failed"
e2e_expect_eq "/tmp/busybox update -local /tmp/ all -w -loop" "$(cat "$(e2e_path "$DEV" /tmp/updater.args)")" \
	"arguments of the packaged updater"
# /tmp/busybox is the package's own updater, made executable by the relaunch command.
cmp -s "$E2E_TMP/updater.sh" "$(e2e_path "$DEV" /tmp/busybox)" || e2e_fail "/tmp/busybox is not entry 8"
[ -x "$(e2e_path "$DEV" /tmp/busybox)" ] || e2e_fail "/tmp/busybox is not executable"
e2e_expect_text "$LOG" "update All.bin failed! ulRet=3"
e2e_expect_text "$LOG" "update failed! please try again!, ulRet=3"
e2e_expect_text "$E2E_STDOUT" "Update failed. System reboot soon..."
e2e_expect_call "$DEV" "/tmp/reboot"
e2e_expect_eq 101 "$(cat "$(e2e_path "$DEV" /tmp/update_rate.log)")" "progress file"
# Nothing was installed by the fresh run: it neither deciphered nor wrote.
e2e_expect_no_text "$LOG" "To decrypt"
e2e_expect_no_kernel "$DEV"
e2e_expect_blank "$DEV" 8
e2e_expect_blank "$DEV" 6
e2e_expect_stopped_once "$DEV"
[ ! -e "$(e2e_path "$DEV" /var/runtime/log/update_record.log)" ] || e2e_fail "a failed run wrote a history record"
