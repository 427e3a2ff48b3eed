#!/usr/bin/env bash
# The road of one request over HTTP (-skarvel URL), with an enciphered and a plain package: the
# download status file ends at state 0 and rate 100 and the server sent the package once, whole.
# The packaged updater is started with "-m -w", and "-m" takes "-w" for its URL, so the packaged
# updater keeps the reboot that "-local" sets: after a URL transfer both runs ask for the reboot.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"

for kind in enc plain; do
	DEV=$(road_device)
	cp "$(road_pkg "$kind")" "$DEV/srv/"
	e2e_run "$DEV" -- update -skarvel http://127.0.0.1/Program.bin all
	road_expect_success "$DEV" "$kind" 2
	e2e_expect_text "$E2E_STDOUT" "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/' all  -m -w -loop)"
	e2e_expect_eq "Stat:0,DownladRate:100" "$(cat "$(e2e_path "$DEV" /tmp/download_stat.log)")" "download status file"
	e2e_expect_eq "GET /Program.bin HTTP/1.1 200 $(stat -c %s "$(road_pkg "$kind")") \"-\"" \
		"$(cat "$DEV/out/http.access.log")" "requests to the server"
	# The download's progress was shown as it went.
	e2e_expect_grep "$E2E_STDOUT" "\] ([1-4][0-9]|[1-9])%"
done
