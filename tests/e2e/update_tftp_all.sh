#!/usr/bin/env bash
# The road of one request: a fresh TFTP run for "all" with an enciphered package hands it to the
# updater the package carries, which deciphers it and writes kernel, program and activex; the fresh
# run then reports success and asks for the reboot.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"

e2e_pkg_build "$E2E_TMP/Program.bin"
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
cp "$E2E_TMP/Program.bin" "$DEV/srv/"

e2e_run "$DEV" -- update -tftp 127.0.0.1 all
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "update all success!"
e2e_expect_text "$E2E_STDOUT" "Update success. System reboot now... function sleep(3)"
e2e_expect_text "$E2E_STDOUT" "-local '/tmp/' all  -w -loop"

# The partitions hold the package's images byte for byte.
e2e_pkg_body 3 "$E2E_TMP/uImage"
e2e_ext4_cat "$(e2e_image "$DEV" 3)" /uImage > "$E2E_TMP/uImage.written"
cmp "$E2E_TMP/uImage" "$E2E_TMP/uImage.written" || e2e_fail "kernel partition differs"
e2e_pkg_body 4 "$E2E_TMP/program.img"
cmp "$E2E_TMP/program.img" <(head -c "$(stat -c %s "$E2E_TMP/program.img")" "$(e2e_image "$DEV" 8)") ||
	e2e_fail "program partition differs"
e2e_pkg_body 5 "$E2E_TMP/activex.img"
cmp "$E2E_TMP/activex.img" <(head -c "$(stat -c %s "$E2E_TMP/activex.img")" "$(e2e_image "$DEV" 6)") ||
	e2e_fail "activex partition differs"

# History record, progress file, services, reboot request; the key material is gone.
e2e_expect_text "$(e2e_path "$DEV" /var/runtime/log/update_record.log)" "Upgraded Verion: NVRX86SIMSTD01-V1.0.1"
e2e_expect_eq 100 "$(cat "$(e2e_path "$DEV" /tmp/update_rate.log)")" "progress file"
e2e_expect_service "$DEV" core stopped
e2e_expect_call "$DEV" "/tmp/reboot"
[ ! -e "$(e2e_path "$DEV" /var/tmp/update_keyfac)" ] || e2e_fail "key-factor file left behind"
e2e_expect_text "$(e2e_run_log "$DEV")" "update done!"
