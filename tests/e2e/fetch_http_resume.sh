#!/usr/bin/env bash
# An HTTP download that stalls part-way: after the library's low-speed rule (less than one byte a
# second for 30 seconds) ends the first attempt, the download resumes by range where it stopped and
# the package still arrives byte for byte and verifies.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/fetch.bash"

PKG=$E2E_TMP/Program.bin
e2e_pkg_build "$PKG"
size=$(stat -c %s "$PKG")
stall=$((3 * 1024 * 1024))
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB" --fault "8081:stall:$stall:1")
cp "$PKG" "$DEV/srv/Program.bin"
fetch_keep_stat "$DEV"

SECONDS=0
e2e_run "$DEV" -- update -skarvel http://127.0.0.1:8081/Program.bin all -check
e2e_expect_status 0
[ "$SECONDS" -ge 30 ] || e2e_fail "the stalled attempt ended after ${SECONDS}s, before the low-speed rule"
cmp "$PKG" "$(e2e_path "$DEV" /tmp/Program.bin)" || e2e_fail "/tmp/Program.bin is not the package"
e2e_expect_text "$E2E_STDOUT" "Http breakpoint transmission fails. err is 28/200"
e2e_expect_text "$E2E_STDOUT" "Http breakpoint transmission fails. err is 0/206"
e2e_expect_no_text "$E2E_STDOUT" "Download failed"
e2e_expect_text "$(e2e_run_log "$DEV")" "Head DigSig is equal to DigSigResult!"
# Two connections: the first broke off after the stall point, the second asked for the rest.
e2e_expect_grep "$DEV/out/fault.log" "^8081 2 GET /Program.bin bytes=$stall- 206 $((size - stall))\$"
e2e_expect_eq 2 "$(grep -c '^8081 ' "$DEV/out/fault.log")" "connections"
e2e_expect_eq "Stat:0,DownladRate:100" "$(cat "$(e2e_path "$DEV" /tmp/download_stat.log)")" "status file"
fetch_expect_only_guard "$DEV"
