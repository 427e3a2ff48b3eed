#!/usr/bin/env bash
# HTTP fetch ("-skarvel URL"): a whole download arrives byte for byte and its status file stays with
# "Stat:0,DownladRate:100"; a package already in /tmp is used without a download; a 404, a refused
# connection and a file too small end the run with their download state, which the status file held
# before the run removed it together with the package.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/fetch.bash"

PKG=$E2E_TMP/Program.bin
e2e_pkg_build "$PKG"
DEV=$(e2e_device --pubkey "$E2E_PKG_PUB")
cp "$PKG" "$DEV/srv/Program.bin"
head -c 10239 /dev/urandom > "$DEV/srv/small.bin"
head -c 10240 /dev/urandom > "$DEV/srv/edge.bin"
FETCHED=$(e2e_path "$DEV" /tmp/Program.bin)
STAT=$(e2e_path "$DEV" /tmp/download_stat.log)

# expect_download_failed STATE TEXT: the download ended in STATE: the status file held it last, the
# progress report that read it ended the run, package and status file are gone. The run's result is
# the download's state, which the worker reports right after that report's own end mark (-1); a poll of
# the watch loop that falls between the two ends the run with the mark.
expect_download_failed() {
	local state=$1 text=$2 code
	e2e_expect_text "$E2E_STDOUT" "$text"
	e2e_expect_text "$E2E_STDOUT" "Download failed err is[$state]"
	e2e_expect_text "$E2E_STDOUT" "download version failed."
	e2e_expect_text "$E2E_STDOUT" "Failed to get Image head."
	e2e_expect_eq 2 "$(grep -c '^Get remote bin file failed.$' "$E2E_STDOUT")" "'Get remote bin file failed.' lines"
	e2e_expect_grep "$(e2e_run_log "$DEV")" "Download failed err is\\[$state\\]"
	[ "$(fetch_kept_stat "$DEV")" = "Stat:$state,DownladRate:${3:-0}" ] ||
		e2e_fail "last status text: $(fetch_kept_stat "$DEV")"
	[ ! -e "$STAT" ] || e2e_fail "the status file was left"
	[ ! -e "$FETCHED" ] || e2e_fail "the package was left"
	code=$state
	[ "$E2E_STATUS" != 255 ] || code=-1
	[ "$code" = -1 ] || e2e_expect_status "$state"
	e2e_expect_text "$E2E_STDOUT" "load or update failed!,err is $code"
	e2e_expect_no_text "$E2E_STDOUT" "reboot"
}

# --- a whole download
fetch_keep_stat "$DEV"
e2e_run "$DEV" -- update -skarvel http://127.0.0.1/Program.bin all -check
e2e_expect_status 0
cmp "$PKG" "$FETCHED" || e2e_fail "/tmp/Program.bin is not the package"
e2e_expect_text "$(e2e_run_log "$DEV")" "Head DigSig is equal to DigSigResult!"
e2e_expect_text "$DEV/out/http.access.log" "GET /Program.bin HTTP/1.1 200 $(stat -c %s "$PKG")"
e2e_expect_no_text "$E2E_STDOUT" "Http breakpoint transmission fails"
# The status file stays, holding exactly the last progress text (nothing of the longer old one).
e2e_expect_eq "Stat:0,DownladRate:100" "$(cat "$STAT")" "status file"

# --- a package already in /tmp is taken as it is: no download, no status file
rm -f "$STAT" "$(e2e_path "$DEV" /tmp/download_stat.keep)"
requests=$(wc -l < "$DEV/out/http.access.log")
e2e_run "$DEV" -- update -skarvel http://127.0.0.1:8099/Program.bin all -check
e2e_expect_status 0
cmp "$PKG" "$FETCHED" || e2e_fail "/tmp/Program.bin changed"
[ ! -e "$STAT" ] || e2e_fail "a status file was written without a download"
e2e_expect_eq "$requests" "$(wc -l < "$DEV/out/http.access.log")" "HTTP requests"
rm -f "$FETCHED"

# --- 404: the short error page is too small
fetch_keep_stat "$DEV"
e2e_run "$DEV" -- update -skarvel http://127.0.0.1/NoSuch.bin all -check
expect_download_failed 2 "File too small, maybe no file on website." 100
e2e_expect_text "$E2E_STDOUT" "Http breakpoint transmission fails. err is 0/404"
e2e_expect_text "$DEV/out/http.access.log" "GET /NoSuch.bin HTTP/1.1 404"

# --- a refused connection
fetch_keep_stat "$DEV"
e2e_run "$DEV" -- update -skarvel http://127.0.0.1:8099/Program.bin all -check
expect_download_failed 4 "Fail to call curl_easy_perform, err:7"
e2e_expect_text "$E2E_STDOUT" "Http breakpoint transmission fails. err is 7/0"

# --- a file of 10,239 bytes is too small; one of 10,240 bytes is taken (and then refused as a package)
fetch_keep_stat "$DEV"
e2e_run "$DEV" -- update -skarvel http://127.0.0.1/small.bin all -check
expect_download_failed 2 "File too small, maybe no file on website." 100
e2e_expect_no_text "$E2E_STDOUT" "Http breakpoint transmission fails"

fetch_keep_stat "$DEV"
e2e_run "$DEV" -- update -skarvel http://127.0.0.1/edge.bin all -check
e2e_expect_status 255
e2e_expect_eq "Stat:0,DownladRate:100" "$(cat "$STAT")" "status file"
e2e_expect_no_text "$E2E_STDOUT" "Download failed"
e2e_expect_text "$E2E_STDOUT" "Decrypt sha256 data failed!"
e2e_expect_text "$E2E_STDOUT" "load or update failed!,err is -1"

fetch_expect_only_guard "$DEV"
