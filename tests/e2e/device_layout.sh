#!/usr/bin/env bash
# The device is laid out from the built tool, and the tool runs in it: usage
# text, kernel entries, loader, version file, key, driver answers, RAM /tmp,
# and a disk whose partitions really take mkfs, mount, tar and dd.
. "$(dirname "$0")/lib/e2e.bash" "$@"

key=$E2E_TMP/pub_key
printf 'C0FFEE\n010001\n' > "$key"
DEV=$(e2e_device --pubkey "$key" --board RCX-SIM-TEST --hwtype B --boardid 1 --inn SIMLINE-X86-001-V2)

# The tool itself, run as the device runs it.
e2e_run "$DEV" -- update -help
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "Usage: update PROTOCOL"
e2e_expect_text "$E2E_STDOUT" "-tftp     load remote file with tftp protocol"

# What the tool reads of the device, read the way it reads it.
e2e_sh "$DEV" '
	echo "exe: $(readlink /proc/self/exe)"
	echo "loader: $(ls -l /lib | grep "ld-" | grep -v ">" | awk "{print \$9}")"
	echo "board: $(cat /proc/board_type)"
	echo "disk: $(cat /proc/disk/global | grep -i SSD | awk "{print \$4}")"
	echo "env: $(cat /proc/env | grep MAC_ADDRESS)"
	echo "key: $(head -n 1 /.pub_key)"
	echo "tmpfs: $(stat -f -c %t /tmp)"
	echo "reboot program: $(test -x /tmp/reboot && echo yes)"
	grep "^INN:" /program/version
	grep -c "<CurLanguage>" /var/devcap/devcap.xml
	ls /dev | tr "\n" " "; echo
'
e2e_expect_status 0
out=$E2E_STDOUT
e2e_expect_text "$out" "exe: /bin/busybox"
e2e_expect_text "$out" "loader: ld-linux-x86-64.so.2"
e2e_expect_text "$out" "board: RCX-SIM-TEST"
e2e_expect_text "$out" "disk: sda"
e2e_expect_text "$out" "env: MAC_ADDRESS:00:11:22:33:44:55"
e2e_expect_text "$out" "key: C0FFEE"
e2e_expect_text "$out" "tmpfs: 1021994"
e2e_expect_text "$out" "reboot program: yes"
e2e_expect_text "$out" "INN: SIMLINE-X86-001-V2"
e2e_expect_grep "$out" "sda1 sda3 sda5 sda6 sda7 sda8"

# A program run from RAM finds itself there through /proc/self/exe.
cp -f "$(e2e_path "$DEV" /bin/busybox)" "$(e2e_path "$DEV" /tmp/busybox)"
e2e_run "$DEV" -- /tmp/busybox readlink /proc/self/exe
e2e_expect_status 0
e2e_expect_eq /tmp/busybox "$(cat "$E2E_STDOUT")" "/proc/self/exe"

# The driver library answers what /etc/sim holds, and fails without it.
if [ -n "$E2E_TOOLS" ]; then
	install -m 0755 "$E2E_TOOLS/e2e_drvquery" "$(e2e_path "$DEV" /usr/bin/e2e_drvquery)"
	e2e_sh "$DEV" 'e2e_drvquery 0x1402; e2e_drvquery 0x1401; rm /etc/sim/hwtype; e2e_drvquery 0x1402; e2e_drvquery 0x1400'
	e2e_expect_status 0
	e2e_expect_eq "ret=0 answer=B|ret=0 answer=1|ret=-1 answer=-|ret=-1 answer=-" \
		"$(paste -sd '|' "$E2E_STDOUT")" "driver answers"
	e2e_expect_call "$DEV" "DRV_SysCtl 0x1402"
	e2e_expect_call "$DEV" "DRV_SysCtl 0x1401"
fi

# The disk: what the partition writers do, done by the device's own tools.
head -c 3000000 /dev/urandom > "$(e2e_path "$DEV" /tmp/Program.bin)"
mkdir -p "$E2E_TMP/boot"
printf 'echo grub installed > /tmp/grub.done\n' > "$E2E_TMP/boot/grub_update.sh"
tar cf "$(e2e_path "$DEV" /tmp/u-boot.bin)" -C "$E2E_TMP/boot" grub_update.sh
(cd "$E2E_TMP/boot" && mkdir -p oem && echo "KEY:v" > oem/cfginfo.txt && zip -q -r "$(e2e_path "$DEV" /tmp/custom.zip)" oem)
e2e_sh "$DEV" '
	umount /dev/sda7 2>>/var/log/update.log ;mkfs.ext4 /dev/sda7 -F >/dev/null 2>&1;mount -t ext4 /dev/sda7 /var/runtime || exit 11
	df | grep -i /var/runtime | wc -l
	echo config > /var/runtime/cfg.txt
	mkdir -p /mnt/image;mount /dev/sda3 /mnt/image || exit 12
	rm -rf /mnt/image/*; echo kernel > /var/runtime/uImage; cp /var/runtime/uImage /mnt/image;umount /dev/sda3 || exit 13
	dd if=/dev/zero of=/dev/sda8 bs=1M count=1024 2>>/var/log/update.log
	dd if=/tmp/Program.bin of=/dev/sda8  bs=1M count=1024 skip=1000 iflag=skip_bytes 2>>/var/log/update.log || exit 14
	tar xvf /tmp/u-boot.bin >/dev/null && sh grub_update.sh || exit 15
	mkdir -p /tmp/oem;unzip /tmp/custom.zip -d /tmp >/dev/null || exit 16
	cat /tmp/grub.done /tmp/oem/cfginfo.txt
'
e2e_expect_status 0
e2e_expect_text "$E2E_STDOUT" "grub installed"
e2e_expect_text "$E2E_STDOUT" "KEY:v"
e2e_expect_eq 1 "$(head -n 1 "$E2E_STDOUT")" "/var/runtime mounted"
e2e_expect_eq kernel "$(e2e_ext4_cat "$(e2e_image "$DEV" 3)" /uImage)" "kernel partition file"
e2e_expect_eq config "$(e2e_ext4_cat "$(e2e_image "$DEV" 7)" /cfg.txt)" "config partition file"
# The program partition holds the package from byte 1000 on, then zeros up to its end.
img=$(e2e_image "$DEV" 8)
cmp -s -n 2999000 "$img" <(tail -c +1001 "$(e2e_path "$DEV" /tmp/Program.bin)") || e2e_fail "program partition content"
e2e_expect_eq 0 "$(tail -c +2999001 "$img" | tr -d '\0' | wc -c)" "zeros after the image"
e2e_expect_eq $((1024 * 1024 * 1024)) "$(stat -c %s "$img")" "program partition size"
