#!/usr/bin/env bash
# The tool's main job, shown in a simulated device: a signed, enciphered package of this tool's own
# new version is fetched by TFTP and installed from the fresh run through the updater it carries to
# the reboot request. Needs root (namespaces, mounts, loop devices); run scripts/test.sh once first,
# which installs what the build and the device need.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

if [ "$(id -u)" != 0 ]; then
	exec sudo -E bash "$0" "$@"
fi

BUILD=${BUILD_DIR:-build}
if [ ! -x "$BUILD/update" ] || [ ! -x "$BUILD/tools/mkpackage" ]; then
	cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build "$BUILD" -j"$(nproc)" >/dev/null
fi
UPDATE=$(readlink -f "$BUILD/update")
MKPACKAGE=$(readlink -f "$BUILD/tools/mkpackage")

WORK=${DEMO_DIR:-/tmp/update-demo}
DEV=$WORK/device
if [ -e "$DEV/.simdev" ]; then
	sim/simdev destroy "$DEV"
fi
rm -rf "$WORK"
mkdir -p "$WORK/pkg"

echo "== building the package (test packager: signed, enciphered, carrying this tool as its updater)"
cd "$WORK/pkg"
"$MKPACKAGE" genkey -o demo.key -p pub_key >/dev/null
head -c $((4 * 1024 * 1024)) /dev/urandom > uImage
head -c $((24 * 1024 * 1024)) /dev/urandom > program.img
head -c $((512 * 1024)) /dev/urandom > activex.img
cp "$UPDATE" updater
cat > Program.ini <<'INI'
# The device of the simulated board runs NVRX86SIMSTD01-V1.0.0, public version B0102P02.
[package]
inner_version = NVRX86SIMSTD01-V1.0.1
field1 = 0
pub_version = B0102P03
crc = auto
field4 = X86
encrypt = ECI
compat = SIM-NVR-X86$
[entry 0]
name = parttable.bin
size = 4K
[entry 3]
name = uImage
file = uImage
[entry 4]
name = program.img
file = program.img
[entry 5]
name = activex.img
file = activex.img
[entry 8]
name = update
file = updater
INI
"$MKPACKAGE" build -d Program.ini -o Program.bin -k demo.key | sed 's/^/   /'
cd "$SRC"

echo "== laying out the simulated device in $DEV"
sim/simdev create "$DEV" --update "$UPDATE" --pubkey "$WORK/pkg/pub_key" >/dev/null
cp "$WORK/pkg/Program.bin" "$DEV/srv/"

echo "== update -tftp 127.0.0.1 all   (inside the device)"
status=0
sim/simdev run "$DEV" --timeout 600 -- update -tftp 127.0.0.1 all || status=$?
echo
echo "== the run ended with exit status $status"

img_ok() { cmp -s "$1" <(head -c "$(stat -c %s "$1")" "$2") && echo "matches" || echo "DIFFERS"; }
echo "   program partition (sda8): $(img_ok "$WORK/pkg/program.img" "$DEV/disk/sda8.img")"
echo "   activex partition (sda6): $(img_ok "$WORK/pkg/activex.img" "$DEV/disk/sda6.img")"
if debugfs -R "dump /uImage $WORK/uImage.written" "$DEV/disk/sda3.img" >/dev/null 2>&1; then
	echo "   kernel partition (sda3, ext4 /uImage): $(cmp -s "$WORK/pkg/uImage" "$WORK/uImage.written" && echo matches || echo DIFFERS)"
fi
grep -q '^/tmp/reboot' "$DEV/root/var/sim/calls.log" && echo "   reboot requested: yes (the stand-in reboots nothing)"

cat <<EOF

Where things are:
  partitions      $DEV/disk/sda{1,3,5,6,7,8}.img
  run log         $DEV/root/var/runtime/log/update.log
  command log     $DEV/root/var/log/update.log
  history log     $DEV/root/var/runtime/log/update_record.log
  call log        $DEV/root/var/sim/calls.log   (what the tool asked of the device's programs)
  package         $WORK/pkg/Program.bin (description $WORK/pkg/Program.ini)

Enter the device by hand:  sudo sim/simdev shell $DEV
Remove it:                 sudo sim/simdev destroy $DEV
EOF
exit "$status"
