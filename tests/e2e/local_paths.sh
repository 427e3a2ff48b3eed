#!/usr/bin/env bash
# Paths the relaunch must get right, each installing an enciphered package under -wait (no reboot):
# - a -local package on a device whose /tmp is a disk file system, not RAM: the fresh run copies it
#   to /tmp/Program.bin and hands the packaged updater "-local /tmp/", whose package then already is
#   /tmp/Program.bin and is used where it is (never copied onto itself);
# - a -local folder whose own name holds "Program.bin" (/tmp/Program.bin.d): the packaged updater is
#   handed that folder, not the part of it before "Program.bin";
# - the tool installed under a path of 600 characters: it relocates to RAM like any other.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"

PKG=$(road_pkg enc)
expect_installed() { # DEV DIRECTORY-HANDED-ON
	road_expect_updated "$1" enc
	e2e_expect_text "$E2E_STDOUT" "Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '$2' all  -w -loop)"
	e2e_expect_no_text "$E2E_STDOUT" "failed"
	e2e_expect_no_call "$1" "(/tmp/)?reboot"
}

DEV=$(road_device --tmp-disk)
mkdir -p "$(e2e_path "$DEV" /mnt/usb)"
cp "$PKG" "$(e2e_path "$DEV" /mnt/usb/Program.bin)"
e2e_run "$DEV" -- sh -c 'stat -f -c %T /tmp > /root/tmp.fs; exec update -local /mnt/usb all -wait'
[ "$(cat "$(e2e_path "$DEV" /root/tmp.fs)")" != tmpfs ] || e2e_fail "/tmp of the device is in RAM"
expect_installed "$DEV" /tmp/
e2e_expect_text "$E2E_STDOUT" "copy /mnt/usb/Program.bin to /tmp/Program.bin"
e2e_expect_no_text "$E2E_STDOUT" "copy /tmp/"
cmp -s "$PKG" "$(e2e_path "$DEV" /mnt/usb/Program.bin)" || e2e_fail "the stick's package was changed"

DEV=$(road_device)
mkdir -p "$(e2e_path "$DEV" /tmp/Program.bin.d)"
cp "$PKG" "$(e2e_path "$DEV" /tmp/Program.bin.d/Program.bin)"
e2e_run "$DEV" -- update -local /tmp/Program.bin.d all -wait
expect_installed "$DEV" /tmp/Program.bin.d/

# /opt/<190 x a>/<190 x b>/<190 x c>/<n x d>/update: 600 characters in all.
LONG=/opt/$(printf 'a%.0s' $(seq 190))/$(printf 'b%.0s' $(seq 190))/$(printf 'c%.0s' $(seq 190))
LONG=$LONG/$(printf 'd%.0s' $(seq $((600 - ${#LONG} - 8))))/update
e2e_expect_eq 600 "${#LONG}" "length of the install path"
DEV=$(road_device)
cp "$PKG" "$DEV/srv/"
mkdir -p "$(dirname "$(e2e_path "$DEV" "$LONG")")"
cp "$(e2e_path "$DEV" /usr/bin/update)" "$(e2e_path "$DEV" "$LONG")"
e2e_run "$DEV" -- "$LONG" -tftp 127.0.0.1 all -wait
expect_installed "$DEV" /tmp/
