#!/usr/bin/env bash
# The tool's reboot command reaches the device's reboot program, the system's
# reboot and the board reset, in this order, and none of them reboots
# anything; in "halt" mode the device's reboot program ends the device's run
# as a reset would.
. "$(dirname "$0")/lib/e2e.bash" "$@"

DEV=$(e2e_device --servers none)

e2e_sh "$DEV" 'sleep 3;/tmp/reboot;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test; echo "still here"'
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "still here"
e2e_expect_eq "/tmp/reboot|reboot" "$(grep -E '^(/tmp/)?reboot' "$(e2e_calls "$DEV")" | paste -sd '|')" "reboot calls in order"
e2e_expect_eq r "$(cat "$(e2e_path "$DEV" /proc/rmc/test)")" "board reset entry"
# The device's reboot program is part of the device: it is there at every boot.
[ -x "$(e2e_path "$DEV" /tmp/reboot)" ] || e2e_fail "/tmp/reboot is gone"

echo halt > "$(e2e_path "$DEV" /etc/sim/reboot.mode)"
: > "$(e2e_calls "$DEV")"
e2e_sh "$DEV" 'echo before; /tmp/reboot; sleep 1; echo after'
e2e_expect_status 137
e2e_expect_text "$E2E_STDOUT" "before"
e2e_expect_no_text "$E2E_STDOUT" "after"
e2e_expect_call "$DEV" "/tmp/reboot"
for s in core daemon httpd postgres; do e2e_expect_service "$DEV" "$s" stopped; done
