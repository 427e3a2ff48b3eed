#!/usr/bin/env bash
# A fresh run of two steps in one process ("uImage" and "program": the steps uImage.bin and
# Program.bin), on a package that carries no updater, so that the fresh run installs both itself. An
# enciphered package is verified and deciphered by the first step only (six aes_decrypt runs); the
# second step trusts it, neither verifies nor deciphers it, and still finds its entry (the count
# travels with the task, while the process's own count is cleared after the decipherment). A plain
# package is verified at each step and never deciphered. Both write the two images byte for byte.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/install_checks.bash"

e2e_pkg_body 4 "$E2E_TMP/body.program"
# package | verifications | decryption runs
ROWS=(
	'enc|1|6'
	'plain|2|0'
)
for row in "${ROWS[@]}"; do
	IFS='|' read -r kind verified runs <<<"$row"
	case "$kind" in
	enc) e2e_pkg_build "$E2E_TMP/$kind.bin" --set "entry 8.file=" ;;
	plain) e2e_pkg_build "$E2E_TMP/$kind.bin" --set "entry 8.file=" --set package.encrypt= ;;
	esac
	DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --servers none)
	mkdir -p "$(e2e_path "$DEV" /tmp/pkg)"
	cp "$E2E_TMP/$kind.bin" "$(e2e_path "$DEV" /tmp/pkg/Program.bin)"
	e2e_run "$DEV" -- update -local /tmp/pkg uImage program -wait
	e2e_expect_status 0
	LOG=$(e2e_run_log "$DEV")
	e2e_expect_eq 1 "$(grep -c "Start update process: " "$LOG")" "$kind: processes that ran"
	e2e_expect_no_text "$LOG" "Launch update cmd"
	e2e_expect_eq "$verified" "$(grep -c "Count sha256 over!" "$LOG")" "$kind: verifications"
	e2e_expect_eq "$runs" "$(grep -c "To decrypt -f " "$LOG")" "$kind: decryption runs"
	e2e_expect_eq "$runs" "$(grep -c "dec completed" "$E2E_STDOUT")" "$kind: decryption runs ended"
	e2e_expect_text "$LOG" "######## update uImage......"
	e2e_expect_text "$LOG" "update program......"
	e2e_expect_no_text "$LOG" "update web oem activex & logo......"
	e2e_expect_no_text "$LOG" "failed"
	e2e_expect_kernel "$DEV"
	e2e_expect_raw "$DEV" 8 "$E2E_TMP/body.program"
	e2e_expect_blank "$DEV" 6
	[ ! -e "$(e2e_path "$DEV" /var/tmp/update_keyfac)" ] || e2e_fail "$kind: the key material is left"
done
