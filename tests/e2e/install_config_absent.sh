#!/usr/bin/env bash
# The configuration partition is emptied or made anew, never written from the package: `update …
# config` with a package that holds no configuration image (entry 2 absent) re-creates the partition
# when /var/runtime is not mounted from it, empties /var/runtime when it is, and ends with 0.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"

e2e_pkg_build "$E2E_TMP/Program.bin"
"$E2E_MKPACKAGE" verify "$E2E_TMP/Program.bin" | grep -q '^entry.2=length=0 ' ||
	e2e_fail "the package holds a configuration image"

# Not mounted: the partition is made anew (its old file is gone) and mounted on /var/runtime.
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
echo old > "$E2E_TMP/old.cfg"
debugfs -w -R "write $E2E_TMP/old.cfg old.cfg" "$(e2e_image "$DEV" 7)" >/dev/null 2>&1
e2e_expect_eq old "$(e2e_ext4_cat "$(e2e_image "$DEV" 7)" /old.cfg)" "planted file"
cp "$E2E_TMP/Program.bin" "$DEV/srv/"
e2e_run "$DEV" -- update -tftp 127.0.0.1 config -wait
e2e_expect_status 0
e2e_expect_no_text "$E2E_STDOUT" "holds no image"
e2e_expect_text "$E2E_STDOUT" "update config success!"
LOG=$(e2e_run_log "$DEV")
e2e_expect_text "$LOG" "loading config...."
e2e_expect_text "$LOG" "######## update /dev/sda7 success !!!!!!!"
! e2e_ext4_ls "$(e2e_image "$DEV" 7)" / | grep -qx old.cfg || e2e_fail "the configuration partition was not made anew"

# Mounted on /var/runtime at boot: what it holds is removed.
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --runtime-mounted)
cp "$E2E_TMP/Program.bin" "$DEV/srv/"
e2e_run "$DEV" -- sh -c 'echo old > /var/runtime/old.cfg && update -tftp 127.0.0.1 config -wait'
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "update config success!"
! e2e_ext4_ls "$(e2e_image "$DEV" 7)" / | grep -qx old.cfg || e2e_fail "/var/runtime was not emptied"
