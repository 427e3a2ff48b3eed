#!/usr/bin/env bash
# The tool's main job, shown in a simulated device: a whole update over TFTP.
#
#     bash scripts/demo.sh [DEVICE_FOLDER]
#
# Installs the Debian packages it needs (scripts/install_deps.sh, as scripts/test.sh does), builds
# the tool, the test packager and the simulated device's programs when they are missing (cmake, into
# build/ or $BUILD_DIR), makes a signing key and a signed, enciphered package
# "Program.bin" whose updater is this tool's own build, lays out a simulated device (sim/simdev)
# that holds the key and serves the package, and runs in it
#
#     update -tftp 127.0.0.1 all
#
# from the fresh run through the packaged updater to the reboot request, with the console progress
# bar. Then it compares the device's partitions with the package's images and says where the
# partitions, logs and call log are. The device folder is kept (default: a new folder under /tmp).
#
# Needs root (namespaces, loop devices, mounts inside the device): run as root, or it asks sudo.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
	echo "The simulated device needs root: running the demo with sudo."
	exec sudo BUILD_DIR="${BUILD_DIR:-}" bash "$ROOT/scripts/demo.sh" "$@"
fi
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
SIMDEV=$ROOT/sim/simdev

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# --------------------------------------------------------------------------- packages
bash "$ROOT/scripts/install_deps.sh"

# --------------------------------------------------------------------------- build
TOOL=$BUILD_DIR/update
MKPACKAGE=$BUILD_DIR/tools/mkpackage
NEEDED=("$TOOL" "$MKPACKAGE" "$BUILD_DIR/sim/libdriver.so" "$BUILD_DIR/sim/simloop" "$BUILD_DIR/sim/simproc"
	"$BUILD_DIR/sim/simsvc")
missing=0
for f in "${NEEDED[@]}"; do [ -x "$f" ] || [ -f "$f" ] || missing=1; done
if [ "$missing" = 1 ]; then
	say "Building the tool, the test packager and the simulated device in $BUILD_DIR"
	[ -f "$BUILD_DIR/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build "$BUILD_DIR" -j"$(nproc)" --target update mkpackage sim_driver sim_simloop sim_simproc sim_simsvc
fi
for f in "${NEEDED[@]}"; do [ -e "$f" ] || { echo "demo: $f was not built" >&2; exit 1; }; done

# --------------------------------------------------------------------------- package
DEV=${1:-}
if [ -z "$DEV" ]; then
	DEV=$(mktemp -d /tmp/nvr-demo.XXXXXX)
fi
mkdir -p "$DEV"
DEV=$(cd "$DEV" && pwd)
PKGDIR=$DEV.package
rm -rf "$PKGDIR"
mkdir -p "$PKGDIR"

say "Making a signed, enciphered package in $PKGDIR"
"$MKPACKAGE" genkey -o "$PKGDIR/demo.key" -p "$PKGDIR/pub_key" -b 2048 >/dev/null
# The images: random bytes standing in for a boot loader, a kernel, the program and web partitions.
head -c $((64 * 1024)) /dev/urandom > "$PKGDIR/u-boot.bin"
head -c $((2 * 1024 * 1024 + 321)) /dev/urandom > "$PKGDIR/uImage"
head -c $((12 * 1024 * 1024 + 4321)) /dev/urandom > "$PKGDIR/program.img"
head -c $((512 * 1024 + 21)) /dev/urandom > "$PKGDIR/activex.img"
cp "$TOOL" "$PKGDIR/update"
cp "$ROOT/tools/examples/sim_board.ini" "$PKGDIR/Program.ini" # the next version for the simulated board
"$MKPACKAGE" build -d "$PKGDIR/Program.ini" -o "$PKGDIR/Program.bin" -k "$PKGDIR/demo.key" | sed 's/^/  /'

# --------------------------------------------------------------------------- device
if [ -f "$DEV/.simdev" ]; then
	"$SIMDEV" destroy "$DEV"
	mkdir -p "$DEV"
fi
say "Laying out a simulated device in $DEV"
"$SIMDEV" create "$DEV" --update "$TOOL" --pubkey "$PKGDIR/pub_key"
cp "$PKGDIR/Program.bin" "$DEV/srv/"
echo "  model SIM-NVR-X86, installed NVRX86SIMSTD01-V1.0.0 (B0102P02); Program.bin served by TFTP, FTP, HTTP"

say "In the device: update -tftp 127.0.0.1 all"
status=0
"$SIMDEV" run "$DEV" -- update -tftp 127.0.0.1 all || status=$?
echo
say "The update ended with status $status"

# --------------------------------------------------------------------------- results
# The closing hints are for the user who started the demo: with sudo when it came through sudo.
AS_ROOT=""
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then AS_ROOT="sudo "; fi
disk=$(. "$DEV/sim.conf"; echo "$SIM_DISK")
img() { echo "$DEV/disk/$disk$1.img"; }
verdict() { if [ "$1" = 0 ]; then echo "same bytes"; else echo "DIFFERENT"; fi; }
debugfs -R 'cat /uImage' "$(img 3)" 2>/dev/null > "$PKGDIR/uImage.written" || true
cmp -s "$PKGDIR/uImage" "$PKGDIR/uImage.written" && r=0 || r=1
echo "  kernel partition ${disk}3 (ext4): /uImage and the package's kernel:   $(verdict $r)"
cmp -s -n "$(stat -c %s "$PKGDIR/program.img")" "$PKGDIR/program.img" "$(img 8)" && r=0 || r=1
echo "  program partition ${disk}8 and the package's program image:        $(verdict $r)"
cmp -s -n "$(stat -c %s "$PKGDIR/activex.img")" "$PKGDIR/activex.img" "$(img 6)" && r=0 || r=1
echo "  activex partition ${disk}6 and the package's activex image:        $(verdict $r)"
grep -qx /tmp/reboot "$DEV/root/var/sim/calls.log" && r=yes || r=no
echo "  reboot requested (/tmp/reboot in the call log):                    $r"

cat <<EOF

Where things are (the device folder is kept):
  partitions             $DEV/disk/${disk}N.img (3 kernel, 8 program, 6 activex, ...)
  run log                $DEV/root/var/runtime/log/update.log
  command log            $DEV/root/var/log/update.log
  update history         $DEV/root/var/runtime/log/update_record.log
  progress file          $DEV/root/tmp/update_rate.log
  call log (stand-ins)   $DEV/root/var/sim/calls.log
  services at the end    $DEV/out/services
  the package and key    $PKGDIR

Enter the device:        ${AS_ROOT}$SIMDEV shell $DEV
Remove it:               ${AS_ROOT}$SIMDEV destroy $DEV && ${AS_ROOT}rm -rf $PKGDIR
EOF
exit "$status"
