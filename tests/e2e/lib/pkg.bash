# Packages for the end-to-end cases, made with the test packager (sourced after e2e.bash):
#
#   . "$(dirname "$0")/lib/pkg.bash"
#   e2e_pkg_key                      makes $E2E_PKG_KEY (signing key) and $E2E_PKG_PUB (/.pub_key), once
#   e2e_pkg_build OUT [mkpackage build options...]
#                                    a signed package of the standard description: entry 0 partition
#                                    table, 1 boot loader, 3 kernel, 4 program, 5 activex, 8 this
#                                    tool's own build as the packaged updater; enciphered ("ECI"),
#                                    for the device's model SIM-NVR-X86, public version B0102P03 (the
#                                    device has B0102P02). Options override it, e.g.
#                                    --set package.encrypt= (plain), --set entry.4.size=64M,
#                                    --set "entry 8.file=" (no packaged updater), fault options.
#   e2e_pkg_stall5_build OUT         the standard package with the test build update_stall5 (a watch
#                                    limit of 5 idle polls) as its updater and a BIOS image of version 9
#                                    as entry 11; sets E2E_STALL5 to that build, for the device too
#   e2e_pkg_entry PKG I OUT          the stored bytes of entry I (as the package holds them)
#   e2e_pkg_body I OUT               the plain body of entry I of the standard description
#
# The bodies are made once per case in $E2E_TMP/pkg (deterministic random bytes).

E2E_PKG_DIR=$E2E_TMP/pkg
E2E_PKG_KEY=$E2E_PKG_DIR/key.pem
E2E_PKG_PUB=$E2E_PKG_DIR/pub_key
E2E_MKPACKAGE=$(dirname "$E2E_UPDATE")/tools/mkpackage

e2e_pkg_key() {
	mkdir -p "$E2E_PKG_DIR"
	[ -f "$E2E_PKG_KEY" ] || "$E2E_MKPACKAGE" genkey -o "$E2E_PKG_KEY" -p "$E2E_PKG_PUB" -b 1024 >/dev/null
}

e2e_pkg_desc() {
	mkdir -p "$E2E_PKG_DIR"
	local d=$E2E_PKG_DIR/Program.ini
	[ -f "$d" ] && { echo "$d"; return; }
	head -c $((64 * 1024)) /dev/urandom > "$E2E_PKG_DIR/u-boot.bin"
	head -c $((3 * 1024 * 1024 + 12345)) /dev/urandom > "$E2E_PKG_DIR/uImage"
	head -c $((5 * 1024 * 1024 + 777)) /dev/urandom > "$E2E_PKG_DIR/program.img"
	head -c $((300 * 1024 + 5)) /dev/urandom > "$E2E_PKG_DIR/activex.img"
	cp "$E2E_UPDATE" "$E2E_PKG_DIR/update"
	cp "$E2E_SRC/tools/examples/sim_board.ini" "$d"
	echo "$d"
}

e2e_pkg_build() {
	local out=$1
	shift
	e2e_pkg_key
	local d
	d=$(e2e_pkg_desc)
	"$E2E_MKPACKAGE" build -d "$d" -o "$out" -k "$E2E_PKG_KEY" "$@" >/dev/null
}

e2e_pkg_entry() {
	local pkg=$1 i=$2 out=$3 line len ofs
	line=$("$E2E_MKPACKAGE" verify "$pkg" | grep "^entry.$i=")
	len=$(sed 's/.*length=\([0-9]*\).*/\1/' <<<"$line")
	ofs=$(sed 's/.* offset=\([0-9]*\).*/\1/' <<<"$line")
	dd if="$pkg" of="$out" bs=1M iflag=skip_bytes,count_bytes skip="$ofs" count="$len" status=none
}

e2e_pkg_body() {
	e2e_pkg_desc >/dev/null
	case "$1" in
	1) cp "$E2E_PKG_DIR/u-boot.bin" "$2" ;;
	3) cp "$E2E_PKG_DIR/uImage" "$2" ;;
	4) cp "$E2E_PKG_DIR/program.img" "$2" ;;
	5) cp "$E2E_PKG_DIR/activex.img" "$2" ;;
	8) cp "$E2E_PKG_DIR/update" "$2" ;;
	*) e2e_fail "no plain body for entry $1" ;;
	esac
}

e2e_pkg_stall5_build() {
	E2E_STALL5=$E2E_TOOLS/update_stall5
	[ -x "$E2E_STALL5" ] || e2e_fail "no $E2E_STALL5 (cmake --build build)"
	{ printf 'SIMBIOS 9\n'; head -c 4096 /dev/urandom; } > "$E2E_TMP/bios9.bin"
	e2e_pkg_build "$1" --set "entry 8.file=$E2E_STALL5" \
		--set "entry 11.name=bios.bin" --set "entry 11.file=$E2E_TMP/bios9.bin"
}
