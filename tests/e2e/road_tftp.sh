#!/usr/bin/env bash
# The road of one request over TFTP with a plain package (the enciphered one is update_tftp_all.sh),
# and a TFTP update that fails: the server has no package. The failed run says so and asks for the
# reboot, also under -wait; under -check it asks for none.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"

DEV=$(road_device)
cp "$(road_pkg plain)" "$DEV/srv/"
e2e_run "$DEV" -- update -tftp 127.0.0.1 all
road_expect_success "$DEV" plain
e2e_expect_text "$E2E_STDOUT" "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/' all  -w -loop)"
[ ! -e "$(e2e_path "$DEV" /tmp/download_stat.log)" ] || e2e_fail "download status file after a TFTP fetch"

# No package on the server: three tries, then the failure.
for mode in wait check; do
	DEV=$(road_device)
	e2e_run "$DEV" -- update -tftp 127.0.0.1 all "-$mode"
	road_expect_failed "$DEV" "$mode" 255
	e2e_expect_text "$E2E_STDOUT" "load bin file failed! please try again!"
	e2e_expect_text "$E2E_STDOUT" "Failed to get Image head."
	e2e_expect_service "$DEV" core running
done
