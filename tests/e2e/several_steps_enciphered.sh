#!/usr/bin/env bash
# A fresh run of an enciphered package whose request takes several steps ("all u-boot"): the packaged
# updater of the first step installs "all" and deciphers the package in place, so the second step's
# check of the same package fails with -9. That is how the system works (the images of the first step
# stay written, the boot loader is not touched, the run asks for the reboot of a failed update); the
# failure says why.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"
. "$(dirname "$0")/lib/install_checks.bash"

DEV=$(road_device)
cp "$(road_pkg enc)" "$DEV/srv/"
e2e_run "$DEV" -- update -tftp 127.0.0.1 all u-boot -wait
e2e_expect_status 247
e2e_expect_text "$E2E_STDOUT" "Update failed. System reboot soon..."
e2e_expect_call "$DEV" "/tmp/reboot"
e2e_expect_text "$E2E_STDOUT" "update Uboot.bin failed: the packaged updater of the step before deciphered the package in place, so it no longer passes its check"
# The explanation is a line of its own: the step's failure message follows on the next line.
e2e_expect_grep "$E2E_STDOUT" 'so it no longer passes its check; update these images with a run of their own$'
e2e_expect_grep "$E2E_STDOUT" '^update Uboot\.bin failed! ulRet=-9'
e2e_expect_all_images "$DEV"
e2e_expect_blank "$DEV" 1 $((64 * 1024))
