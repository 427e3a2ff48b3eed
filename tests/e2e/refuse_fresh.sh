#!/usr/bin/env bash
# Broken packages against real runs: fresh TFTP and local runs (which reboot when they fail, "-wait"
# or not) and the "-loop" run of a packaged updater, the only run that compares versions without
# "-check". Each is refused with its result and exit status, nothing is written to any partition and
# nothing is flashed or loaded. The devices run side by side.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/refuse.bash"

e2e_pkg_key
declare -A DEVS PRINTS

# device ROW [simdev create options] -- [mkpackage options]: a device for ROW whose package (served
# by TFTP and in /mnt/pkg) is built with the options.
device() {
	local row=$1 dev opts=()
	shift
	while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
	shift
	dev=$(e2e_device --pubkey "$E2E_PKG_PUB" "${opts[@]}")
	e2e_pkg_build "$dev/srv/Program.bin" "$@"
	mkdir -p "$(e2e_path "$dev" /mnt/pkg)"
	cp "$dev/srv/Program.bin" "$(e2e_path "$dev" /mnt/pkg/Program.bin)"
	DEVS[$row]=$dev
	PRINTS[$row]=$(refuse_disk_print "$dev")
}

device model -- --compat 'OTHER-MODEL$'
device line --inn MBXQT710P204K01-V1.0.0 -- --inner-version MBXQT710P204K70-V1.0.1
device signature -- --bad-signature
device crc -- --flip-byte 20000
device beyond -- --entry-beyond-end 4
device older -- --pub-version B0102P01
device loop -- --pub-version B0102P02

refuse_run_bg "${DEVS[model]}" -- update -tftp 127.0.0.1 all
refuse_run_bg "${DEVS[line]}" -- update -tftp 127.0.0.1 all
refuse_run_bg "${DEVS[signature]}" -- update -tftp 127.0.0.1 all
refuse_run_bg "${DEVS[crc]}" -- update -local /mnt/pkg all -wait
refuse_run_bg "${DEVS[beyond]}" -- update -local /mnt/pkg all -wait
refuse_run_bg "${DEVS[older]}" -- update -tftp 127.0.0.1 all
refuse_run_bg "${DEVS[loop]}" -- update -local /mnt/pkg all -loop
refuse_wait

# expect_refused ROW STATUS SERVICES TEXT...: the run of ROW ended with STATUS after the texts, asked
# for the reboot ($REBOOTS times, default once), wrote nothing; its services ended SERVICES (running:
# refused before they were stopped).
expect_refused() {
	local row=$1 status=$2 services=$3 text
	shift 3
	refuse_use "${DEVS[$row]}"
	e2e_expect_status "$status"
	for text in "$@"; do e2e_expect_text "$E2E_STDOUT" "$text"; done
	e2e_expect_text "$E2E_STDOUT" "Update failed. System reboot soon..."
	e2e_expect_no_text "$E2E_STDOUT" "Update success"
	e2e_expect_eq "${REBOOTS:-1}" "$(grep -cx /tmp/reboot "$(e2e_calls "${DEVS[$row]}")")" "$row: reboot requests"
	e2e_expect_service "${DEVS[$row]}" core "$services"
	refuse_expect_untouched "${DEVS[$row]}" "${PRINTS[$row]}"
}

# Refused by the fresh run's own acceptance or head read, before the services are stopped.
expect_refused model 248 running "Board type is not compatible." "check update valid failed."
expect_refused line 243 running \
	"Local version is MBXQT710P204K01-V1.0.0, but New version is MBXQT710P204K70-V1.0.1"
expect_refused signature 255 running "Decrypt sha256 data failed!" "Failed to get Image head."
# Refused by the per-run driver, after the services were stopped: the reboot comes under "-wait" too.
expect_refused crc 247 stopped "update check crc failed." "update failed! please try again!, ulRet=-9"
expect_refused beyond 255 stopped "Entry 4 (program.img, offset" "runs past the end of BinFile:/tmp/Program.bin"
for row in crc beyond; do
	e2e_expect_no_text "${DEVS[$row]}/out/stdout" "Launch update cmd"
	[ ! -e "$(e2e_path "${DEVS[$row]}" /tmp/busybox)" ] || e2e_fail "$row: the packaged updater was unpacked"
	# The refused package's copy in /tmp is removed on either refusal, as on the -check road.
	e2e_expect_text "${DEVS[$row]}/out/stdout" "copy /mnt/pkg/Program.bin to /tmp/Program.bin"
	[ ! -e "$(e2e_path "${DEVS[$row]}" /tmp/Program.bin)" ] || e2e_fail "$row: the refused package was left in /tmp"
done
# A fresh run compares no versions: the older package goes to its packaged updater, whose "-loop" run
# refuses it; its exit status becomes the fresh run's result. Both runs failed, so both asked for the
# reboot (the packaged updater's "-w" does not hold for a failure).
REBOOTS=2 expect_refused older 249 stopped "Local version bigger than or equal as update version, not need update!" \
	"-local '/tmp/' all  -w -loop" "update failed! please try again!, ulRet=249"
e2e_expect_text "${DEVS[older]}/out/stdout" "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update"
# A "-loop" run given a package of the installed version refuses it itself.
expect_refused loop 249 running "Local version bigger than or equal as update version, not need update!" \
	"check update valid failed."
