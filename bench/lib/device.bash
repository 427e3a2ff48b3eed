# Shared by the benchmarks that run the update applet in the simulated device (sourced, needs root):
# the release build, a signed enciphered package of the simulated board, and a device to run it in.
#
#   bench_device_build                 builds the tool, the packager and the device's programs
#   bench_device_package DIR K P A     makes DIR/Program.bin and DIR/pub_key with a kernel of K bytes,
#                                      a program image of P bytes and an activex image of A bytes;
#                                      sets PKG_SIZE and K_OFS K_LEN P_OFS P_LEN A_OFS A_LEN
#   bench_device_create DEV PUBKEY     lays out a device (destroyed at exit); sets PART_MIB, the size
#                                      of its program partition
#   bench_device_reference DEV PACKAGE [IDLE]
#                                      prints "STATUS CENTISECONDS" of the reference (below) on
#                                      PACKAGE, timed in a boot of its own from a settled state, as an
#                                      update is, after IDLE seconds without I/O (default 0): an
#                                      update's writes come after the tool's fixed pauses, and on this
#                                      machine writes through a partition's loop device that begin a
#                                      few seconds after the boot take about four times as long as
#                                      writes right after it or after other I/O
#   bench_device_warm DEV PACKAGE      writes the partitions once, as the reference does, so that the
#                                      first timed run finds their image files written as every later
#                                      run and every reference does (a fresh image file is sparse)
#   bench_device_run DEV SCRIPT        runs the shell text SCRIPT in the device; it may call cs, which
#                                      prints the device's uptime in centiseconds, settle, which syncs
#                                      and drops the partitions' buffers (one blockdev call a partition: the
#                                      device's takes one device), and reference PACKAGE, the
#                                      I/O an update must do: one read of the
#                                      package, the zero fill of the program partition, and the three
#                                      images written once with dd (the kernel image as a file of its
#                                      mounted partition, the others onto their partitions)
#
# Settings (environment): BUILD_DIR (release build, default build-bench).
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
SIMDEV=$ROOT/sim/simdev
MKPACKAGE=$BUILD_DIR/tools/mkpackage

# The tool's fixed pauses in the update applet (1 s after preparing /var/cmdtmp, 3 s after the service
# stop), in centiseconds: a -check run makes the first, every run that installs makes both, and a
# relaunched update makes them in each of its two runs.
BENCH_PAUSE_PREPARE_CS=100
BENCH_PAUSE_STOP_CS=300
BENCH_PAUSES_CS=$((2 * (BENCH_PAUSE_PREPARE_CS + BENCH_PAUSE_STOP_CS)))

# Runs the calling benchmark again under sudo unless it runs as root: bench_device_as_root SCRIPT ARGS...
# BUILD_DIR and the settings named in BENCH_SETTINGS pass through.
bench_device_as_root() {
	[ "$(id -u)" != 0 ] || return 0
	local env=() v
	for v in BUILD_DIR ${BENCH_SETTINGS:-}; do env+=("$v=${!v:-}"); done
	exec sudo "${env[@]}" bash "$@"
}

BENCH_DEVICES=()
bench_device_cleanup() {
	local dev
	for dev in "${BENCH_DEVICES[@]}"; do
		[ ! -f "$dev/.simdev" ] || "$SIMDEV" destroy "$dev"
	done
}
trap bench_device_cleanup EXIT

bench_device_build() {
	cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DUPDATE_TESTS=OFF >/dev/null
	cmake --build "$BUILD_DIR" -j"$(nproc)" --target update mkpackage sim_driver sim_simloop sim_simproc \
		sim_simsvc >/dev/null
}

# The device runs NVRX86SIMSTD01-V1.0.0 (B0102P02) on model SIM-NVR-X86; the package is the next version.
bench_device_package() { # DIR KERNEL PROGRAM ACTIVEX
	local dir=$1
	mkdir -p "$dir"
	head -c $((1024 * 1024)) /dev/urandom >"$dir/u-boot.bin"
	head -c "$2" /dev/urandom >"$dir/uImage"
	head -c "$3" /dev/urandom >"$dir/program.img"
	head -c "$4" /dev/urandom >"$dir/activex.img"
	cp "$BUILD_DIR/update" "$dir/update"
	cp "$ROOT/tools/examples/sim_board.ini" "$dir/Program.ini"
	"$MKPACKAGE" genkey -o "$dir/key.pem" -p "$dir/pub_key" -b 2048 >/dev/null
	"$MKPACKAGE" build -d "$dir/Program.ini" -o "$dir/Program.bin" -k "$dir/key.pem" >/dev/null
	PKG_SIZE=$(stat -c %s "$dir/Program.bin")
	read -r K_OFS K_LEN < <(bench_device_entry "$dir/Program.bin" 3)
	read -r P_OFS P_LEN < <(bench_device_entry "$dir/Program.bin" 4)
	read -r A_OFS A_LEN < <(bench_device_entry "$dir/Program.bin" 5)
	rm -f "$dir"/*.img "$dir/uImage" "$dir/u-boot.bin"
}

bench_device_entry() { # PACKAGE INDEX -> "OFFSET LENGTH"
	"$MKPACKAGE" verify "$1" | sed -n "s/^entry\\.$2=length=\\([0-9]*\\) offset=\\([0-9]*\\).*/\\2 \\1/p"
}

bench_device_create() { # DEV PUBKEY
	"$SIMDEV" create "$1" --update "$BUILD_DIR/update" --pubkey "$2" >/dev/null
	BENCH_DEVICES+=("$1")
	PART_MIB=$(($(stat -c %s "$1/disk/sda8.img") >> 20))
}

bench_device_run() { # DEV SCRIPT
	"$SIMDEV" run "$1" -- sh -c '
		cs() { read -r up _ < /proc/uptime; echo "${up%.*}${up#*.}"; }
		settle() {
			sync
			for d in /dev/sda3 /dev/sda6 /dev/sda8; do blockdev --flushbufs "$d" 2>/dev/null || true; done
		}
		reference() {
			cat "$1" > /dev/null &&
			dd if=/dev/zero of=/dev/sda8 bs=1M count='"$PART_MIB"' 2>/dev/null &&
			mkdir -p /mnt/image && mount /dev/sda3 /mnt/image && rm -rf /mnt/image/* &&
			dd if="$1" of=/mnt/image/uImage bs=1M iflag=skip_bytes,count_bytes skip='"$K_OFS"' count='"$K_LEN"' 2>/dev/null &&
			umount /mnt/image &&
			dd if="$1" of=/dev/sda8 bs=1M iflag=skip_bytes,count_bytes skip='"$P_OFS"' count='"$P_LEN"' 2>/dev/null &&
			dd if="$1" of=/dev/sda6 bs=1M iflag=skip_bytes,count_bytes skip='"$A_OFS"' count='"$A_LEN"' 2>/dev/null
		}
'"$2"
}

bench_device_reference() { # DEV PACKAGE [IDLE]
	mkdir -p "$1/root/tmp/pkg"
	cp "$2" "$1/root/tmp/pkg/Program.bin"
	bench_device_run "$1" '
		settle
		sleep '"${3:-0}"'
		t0=$(cs)
		reference /tmp/pkg/Program.bin; st=$?
		t1=$(cs)
		rm -rf /tmp/pkg
		echo "reference $st $((t1 - t0))"' | sed -n 's/^reference //p'
}

bench_device_warm() { # DEV PACKAGE
	local st
	read -r st _ < <(bench_device_reference "$@")
	[ "$st" = 0 ] || { echo "the partitions of $1 could not be written (status $st)" >&2; return 1; }
}
