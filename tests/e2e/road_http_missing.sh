#!/usr/bin/env bash
# An HTTP update whose URL names no file: the server answers 404 with a short page, the download
# ends as "too small", the page and the status file are removed. The run says so and asks for the
# reboot, also under -wait; under -check it asks for none.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"

for mode in wait check; do
	DEV=$(road_device)
	cp "$(road_pkg enc)" "$DEV/srv/"
	e2e_run "$DEV" -- update -skarvel http://127.0.0.1/NoSuch.bin all "-$mode"
	# The download ends the run through the status file (end code -1) and the worker ends it with
	# the download's result (2): the watch loop may see either first.
	road_expect_failed "$DEV" "$mode" "2|255"
	e2e_expect_text "$E2E_STDOUT" "Http breakpoint transmission fails. err is 0/404"
	e2e_expect_text "$E2E_STDOUT" "Download failed err is[2]"
	e2e_expect_text "$E2E_STDOUT" "File too small, maybe no file on website."
	for f in /tmp/Program.bin /tmp/download_stat.log; do
		[ ! -e "$(e2e_path "$DEV" "$f")" ] || e2e_fail "$f left after the failed download"
	done
	e2e_expect_grep "$DEV/out/http.access.log" "^GET /NoSuch.bin HTTP/1.1 404 "
	e2e_expect_service "$DEV" core running
done
