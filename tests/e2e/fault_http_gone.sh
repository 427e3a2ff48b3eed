#!/usr/bin/env bash
# The HTTP server goes away in the middle of the transfer (the staged faulty server, after 4 MB of
# the enciphered package): it drops every connection there, or it stalls the first one and serves
# the later ones whole. A dropped transfer fails: the part received and the download status file are
# removed, the run says so, asks for the reboot (also under -wait) and writes nothing. A stalled
# transfer times out after 30 seconds without data, is resumed from where it stopped, and the
# update succeeds with the partitions right.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"

PKG=$(road_pkg enc)
SIZE=$(stat -c %s "$PKG")
CUT=4000000

# Every connection dropped.
DEV=$(road_device --fault "8080:drop:$CUT")
cp "$PKG" "$DEV/srv/"
e2e_run "$DEV" -- update -skarvel http://127.0.0.1:8080/Program.bin all -wait
# The download ends the run through the status file (end code -1) and the worker with the
# download's result (4): the watch loop may see either first.
road_expect_failed "$DEV" wait "4|255"
e2e_expect_text "$E2E_STDOUT" "Http breakpoint transmission fails. err is 18/200"
e2e_expect_text "$E2E_STDOUT" "Fail to call curl_easy_perform, err:18"
for f in /tmp/Program.bin /tmp/download_stat.log; do
	[ ! -e "$(e2e_path "$DEV" "$f")" ] || e2e_fail "$f left after the failed download"
done
e2e_expect_eq "8080 1 GET /Program.bin - 200 $CUT drop" "$(cat "$DEV/out/fault.log")" "requests to the server"

# The first connection stalled, the next one served whole.
DEV=$(road_device --fault "8081:stall:$CUT:1")
cp "$PKG" "$DEV/srv/"
e2e_run "$DEV" -- update -skarvel http://127.0.0.1:8081/Program.bin all -wait
road_expect_updated "$DEV" enc
e2e_expect_text "$E2E_STDOUT" "Http breakpoint transmission fails. err is 28/200"
e2e_expect_text "$E2E_STDOUT" "Http breakpoint transmission fails. err is 0/206"
e2e_expect_eq "Stat:0,DownladRate:100" "$(cat "$(e2e_path "$DEV" /tmp/download_stat.log)")" "download status file"
e2e_expect_grep "$DEV/out/fault.log" "^8081 1 GET /Program.bin - 200 $CUT stall$"
e2e_expect_grep "$DEV/out/fault.log" "^8081 2 GET /Program.bin bytes=$CUT- 206 $((SIZE - CUT))$"
