#!/usr/bin/env bash
# Device variants: an eMMC disk (partition devices /dev/mmcblk0pN, named so in
# the disk list), and a configuration partition mounted on /var/runtime at boot.
. "$(dirname "$0")/lib/e2e.bash" "$@"

DEV=$(e2e_device --servers none --disk mmcblk0p --runtime-mounted --size 8=16)
e2e_sh "$DEV" '
	echo "disk: $(cat /proc/disk/global | grep -i SSD | awk "{print \$4}")"
	ls /dev | grep mmcblk | tr "\n" " "; echo
	echo "runtime: $(df | grep -i /var/runtime | wc -l)"
	echo kept > /var/runtime/note
	dd if=/dev/zero of=/dev/mmcblk0p8 bs=1M count=1024 2>/dev/null; echo "fill: $?"
'
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "disk: mmcblk0p"
e2e_expect_text "$E2E_STDOUT" "mmcblk0p1 mmcblk0p3 mmcblk0p5 mmcblk0p6 mmcblk0p7 mmcblk0p8 "
e2e_expect_text "$E2E_STDOUT" "runtime: 1"
# A partition is as large as its image: writing past its end fails.
e2e_expect_text "$E2E_STDOUT" "fill: 1"
e2e_expect_eq $((16 * 1024 * 1024)) "$(stat -c %s "$(e2e_image "$DEV" 8)")" "program partition size"
e2e_expect_eq kept "$(e2e_ext4_cat "$(e2e_image "$DEV" 7)" /note)" "file on the mounted configuration partition"
[ ! -e "$(e2e_path "$DEV" /var/runtime/note)" ] || e2e_fail "the file went to the folder, not to the partition"
