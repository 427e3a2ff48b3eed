#!/usr/bin/env bash
# Slow steps without a long-wait mark, with the test build whose limit is 5 idle polls
# (update_stall5) as the device's tool and as the package's updater: the watch loop ends the run
# with -10 and the device is rebooted; the worker, which goes on meanwhile, begins no BIOS flash and
# starts no packaged updater after that.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"

e2e_pkg_stall5_build "$E2E_TMP/Program.bin"
STALL5=$E2E_STALL5

# The loader of the language settings in the packaged updater takes 8 s: its watch loop gives the run up with -10, and the flash that its worker reaches afterwards,
# while the device is being rebooted, is not begun.
DEV=$(E2E_UPDATE=$STALL5 e2e_device --pubkey "$E2E_PKG_PUB")
cp "$E2E_TMP/Program.bin" "$DEV/srv/"
echo 8 > "$(e2e_path "$DEV" /etc/sim/loadtools.delay)"
e2e_run "$DEV" -- update -tftp 127.0.0.1 uImage -wait
e2e_expect_status 246
e2e_expect_text "$E2E_STDOUT" "Update failed. System reboot soon..."
e2e_expect_call "$DEV" "loadtools /tmp/cfginfo.txt CfgInfo"
e2e_expect_call "$DEV" "/tmp/reboot"
e2e_expect_text "$(e2e_run_log "$DEV")" "The update has ended, BIOS flash not started"
e2e_expect_no_call "$DEV" "h2offt .*-ALL.*"
e2e_expect_eq 5 "$(cat "$(e2e_path "$DEV" /etc/sim/bios_version)")" "installed BIOS version"

# The fresh run itself stalls while the database takes 8 s to stop: the packaged updater, which
# the worker would start next, is not started.
DEV=$(E2E_UPDATE=$STALL5 e2e_device --pubkey "$E2E_PKG_PUB")
cp "$E2E_TMP/Program.bin" "$DEV/srv/"
echo 8 > "$(e2e_path "$DEV" /etc/sim/pg_ctl.delay)"
e2e_run "$DEV" -- update -tftp 127.0.0.1 uImage -wait
e2e_expect_status 246
e2e_expect_text "$E2E_STDOUT" "Update failed. System reboot soon..."
e2e_expect_text "$(e2e_run_log "$DEV")" "The update has ended, packaged updater not started"
e2e_expect_no_text "$(e2e_run_log "$DEV")" "Launch update cmd"
e2e_expect_no_call "$DEV" "loadtools .*"
e2e_expect_no_call "$DEV" "h2offt .*"
