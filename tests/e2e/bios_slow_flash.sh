#!/usr/bin/env bash
# A BIOS flash slower than the watch loop's stall limit, with the test build whose limit is 5 idle
# polls (update_stall5) as the device's tool and as the package's updater: the flash, and the fresh
# run's wait for the packaged updater, are long waits, so the run still ends in success.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"

e2e_pkg_stall5_build "$E2E_TMP/Program.bin"
STALL5=$E2E_STALL5

# Each flash takes 10 s, twice the stall limit, and the first one fails: 20 s without progress.
DEV=$(E2E_UPDATE=$STALL5 e2e_device --pubkey "$E2E_PKG_PUB")
cp "$E2E_TMP/Program.bin" "$DEV/srv/"
echo 10 > "$(e2e_path "$DEV" /etc/sim/h2offt.delay)"
echo 1 > "$(e2e_path "$DEV" /etc/sim/h2offt.fail)"
start=$SECONDS
e2e_run "$DEV" -- update -tftp 127.0.0.1 uImage -wait
e2e_expect_status 0
[ $((SECONDS - start)) -ge 20 ] || e2e_fail "the flashes did not take their time"
e2e_expect_text "$E2E_STDOUT" "Start update BIOS from version(5) to version(9),DownloadCnt(1)......"
e2e_expect_text "$E2E_STDOUT" "Succeed to update BIOS firmware"
e2e_expect_eq 9 "$(cat "$(e2e_path "$DEV" /etc/sim/bios_version)")" "installed BIOS version"
e2e_expect_text "$(e2e_run_log "$DEV")" "update uImage success!"
e2e_expect_no_text "$E2E_STDOUT" "Update failed"
e2e_expect_no_call "$DEV" "/tmp/reboot"
