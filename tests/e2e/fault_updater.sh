#!/usr/bin/env bash
# The packaged updater fails: it crashes (SIGSEGV) at its start, or the package is cut short after
# the fresh run has checked it and before the packaged updater works on it (the packaged updater
# truncates /tmp/Program.bin, then runs as the tool). The packaged updater's own check refuses the
# cut package; in both cases nothing is written, and the fresh run reports the failure and asks for
# the reboot, also under -wait.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"
. "$(dirname "$0")/lib/fault.bash"

# name | what the packaged updater runs first | status (the shell runner gives a signal's number) |
# reboot requests (a packaged updater that fails on its own asks as well) | text of the failure
ROWS=(
	'crash|kill -SEGV $$|11|1|Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '"'/tmp/'"' all  -w -loop) failed'
	'cut|truncate -s 6000000 /tmp/Program.bin|247|2|update check crc failed.'
)
for row in "${ROWS[@]}"; do
	IFS='|' read -r name lines status reboots text <<<"$row"
	fault_updater_entry "$E2E_TMP/$name.updater" "$lines"
	e2e_pkg_build "$E2E_TMP/$name.bin" --set "entry 8.file=$E2E_TMP/$name.updater"
	DEV=$(road_device)
	cp "$E2E_TMP/$name.bin" "$DEV/srv/Program.bin"
	e2e_run "$DEV" -- update -tftp 127.0.0.1 all -wait
	road_expect_failed "$DEV" wait "$status" "$reboots"
	e2e_expect_text "$E2E_STDOUT" "$text"
	e2e_expect_text "$E2E_STDOUT" "update failed! please try again!, ulRet=$status"
	e2e_expect_no_text "$(e2e_run_log "$DEV")" "To decrypt -f"
done
