#!/usr/bin/env bash
# Entry names are text of the package, never part of a command: a package whose entry names carry
# shell metacharacters installs exactly as the same package with plain names does. Both devices end
# with the same call log (no stand-in called by a name) and the same partition contents.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/install_checks.bash"

e2e_pkg_build "$E2E_TMP/clean.bin"
e2e_pkg_build "$E2E_TMP/hostile.bin" \
	--set "entry 0.name=parttable.bin;reboot" \
	--set "entry 1.name=|/tmp/reboot&" \
	--set "entry 3.name=\$(reboot);\`id\`'x" \
	--set "entry 4.name=program.img\"; reboot; echo \"" \
	--set "entry 5.name=\$(/tmp/reboot) > /tmp/pwned" \
	--set "entry 8.name=update\`reboot\`"

CLEAN=$(e2e_device --pubkey "$E2E_PKG_PUB")
cp "$E2E_TMP/clean.bin" "$CLEAN/srv/Program.bin"
e2e_run "$CLEAN" -- update -tftp 127.0.0.1 all -wait
e2e_expect_status 0
e2e_expect_all_images "$CLEAN"

HOSTILE=$(e2e_device --pubkey "$E2E_PKG_PUB")
cp "$E2E_TMP/hostile.bin" "$HOSTILE/srv/Program.bin"
e2e_run "$HOSTILE" -- update -tftp 127.0.0.1 all -wait
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "update all success!"
# The names reached the run log as text.
LOG=$(e2e_run_log "$HOSTILE")
e2e_expect_text "$LOG" "read FileName:\$(reboot);\`id\`'x, FileLength:"
e2e_expect_text "$LOG" "To decrypt -f program.img\"; reboot; echo \""
e2e_expect_all_images "$HOSTILE"

diff "$(e2e_calls "$CLEAN")" "$(e2e_calls "$HOSTILE")" >&2 || e2e_fail "the call logs differ"
e2e_expect_no_call "$HOSTILE" "(/tmp/)?reboot"
for n in 6 8; do
	cmp -s "$(e2e_image "$CLEAN" "$n")" "$(e2e_image "$HOSTILE" "$n")" || e2e_fail "partition $n differs"
done
e2e_ext4_ls "$(e2e_image "$CLEAN" 3)" / | sort > "$E2E_TMP/clean.ls"
e2e_ext4_ls "$(e2e_image "$HOSTILE" 3)" / | sort > "$E2E_TMP/hostile.ls"
diff "$E2E_TMP/clean.ls" "$E2E_TMP/hostile.ls" >&2 || e2e_fail "the kernel partitions hold different files"
[ ! -e "$(e2e_path "$HOSTILE" /tmp/pwned)" ] || e2e_fail "a name was run as a command"
ls "$(e2e_path "$CLEAN" /tmp)" > "$E2E_TMP/clean.tmp"
ls "$(e2e_path "$HOSTILE" /tmp)" > "$E2E_TMP/hostile.tmp"
diff "$E2E_TMP/clean.tmp" "$E2E_TMP/hostile.tmp" >&2 || e2e_fail "the runs left different files in /tmp"
