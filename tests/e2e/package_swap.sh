#!/usr/bin/env bash
# Another user (uid 1000) swaps the package while the tool reads it: right after each one of the
# tool's reads of the package, counted in a run without a swap, uid 1000 renames a twin over
# /tmp/Program.bin. The twin carries other images and an updater that leaves a mark, and is not
# signed by the device's key. The package is a genuinely signed one of uid 1000's (0644) on the
# fresh run's road (-local /tmp all -wait) and on stage 1 (-local /tmp all zz); on the URL road
# (-skarvel) uid 1000's /tmp/Program.bin is a genuinely signed package of another version whose
# updater leaves a mark too, and the URL serves the right one. At no moment does the twin's (or the
# planted package's) code run: the tool copies another user's file into a private /tmp/Program.bin
# of its own at its first read and reads only the copy from then on, the packaged updater too; the
# URL road downloads afresh instead. The update installs the genuine package every time (stage 1:
# the genuine packaged updater runs, and refuses the word "zz" as the tool does).
# Without room for the copy, the run is refused with a line that says why, before any service is
# stopped or any partition written.
. "$(dirname "$0")/lib/e2e.bash" "$@"
. "$(dirname "$0")/lib/pkg.bash"
. "$(dirname "$0")/lib/road.bash"

SWAP_LIB=$E2E_TOOLS/libe2e_swap.so
[ -f "$SWAP_LIB" ] || e2e_fail "no $SWAP_LIB (cmake --build build)"
GENUINE=$(road_pkg enc)

# The twin and the planted package: updaters that leave a mark as root, a program image of their own.
# The twin's entries have the sizes of the genuine package's, so that it has the same entry table: a
# tool that took the table from the genuine package and then read the twin would unpack the twin's
# updater whole (a script padded to the size of the genuine updater, the tool itself).
mark_updater() {
	local out=$E2E_TMP/$1.sh
	printf '#!/bin/sh\ntouch /root/%s.ran\nexit 0\n' "$1" > "$out"
	if [ -n "${2:-}" ]; then
		printf '#%*s\n' $(($2 - $(stat -c %s "$out") - 2)) '' >> "$out"
	fi
	echo "$out"
}
e2e_pkg_body 4 "$E2E_TMP/genuine_program.img"
head -c "$(stat -c %s "$E2E_TMP/genuine_program.img")" /dev/urandom > "$E2E_TMP/twin_program.img"
"$E2E_MKPACKAGE" genkey -o "$E2E_TMP/other.pem" -p "$E2E_TMP/other.pub" -b 1024 >/dev/null
"$E2E_MKPACKAGE" build -d "$(e2e_pkg_desc)" -o "$E2E_TMP/twin.bin" -k "$E2E_TMP/other.pem" \
	--set "entry 4.file=$E2E_TMP/twin_program.img" --set "entry 8.file=$(mark_updater twin "$(stat -c %s "$E2E_UPDATE")")" >/dev/null
cmp -s <("$E2E_MKPACKAGE" verify "$GENUINE" | grep '^entry') <("$E2E_MKPACKAGE" verify "$E2E_TMP/twin.bin" | grep '^entry') ||
	e2e_fail "the twin's entry table differs from the genuine package's"

e2e_pkg_build "$E2E_TMP/planted.bin" --pub-version B0102P04 --set "entry 4.file=$E2E_TMP/twin_program.img" \
	--set "entry 8.file=$(mark_updater planted)"

# road | what uid 1000 leaves at /tmp/Program.bin | command | expected status
ROADS=(
	"local|$GENUINE|update -local /tmp all -wait|0"
	"url|$E2E_TMP/planted.bin|update -skarvel http://127.0.0.1/Program.bin all -wait|0"
	"stage1|$GENUINE|update -local /tmp all zz|255"
)

# A device holding the road's files; the swap comes right after read AT (0: none, the reads are counted).
swap_device() {
	local road=$1 pkg=$2 dev
	# A small program partition: its zero fill on every run costs neither time nor room.
	dev=$(road_device --size 8=16)
	cp "$GENUINE" "$dev/srv/Program.bin"
	cp "$pkg" "$(e2e_path "$dev" /tmp/Program.bin)"
	cp "$E2E_TMP/twin.bin" "$(e2e_path "$dev" /tmp/twin.bin)"
	chown 1000:1000 "$(e2e_path "$dev" /tmp/Program.bin)" "$(e2e_path "$dev" /tmp/twin.bin)"
	chmod 644 "$(e2e_path "$dev" /tmp/Program.bin)" "$(e2e_path "$dev" /tmp/twin.bin)"
	cp "$SWAP_LIB" "$(e2e_path "$dev" /lib/e2e_swap.so)"
	mkdir -m 777 "$(e2e_path "$dev" /var/swap)"
	echo "$dev"
}

swap_cmd() {
	echo "LD_PRELOAD=/lib/e2e_swap.so E2E_SWAP_DIR=/var/swap E2E_SWAP_AT=$1 E2E_SWAP_FROM=/tmp/twin.bin" \
		"E2E_SWAP_TO=/tmp/Program.bin $2"
}

# What every run of a road shows, with or without a swap.
expect_genuine() {
	local road=$1 dev=$2 status=$3
	E2E_LAST_DEV=$dev E2E_STDOUT=$dev/out/stdout E2E_STDERR=$dev/out/stderr
	E2E_STATUS=$(cat "$dev/out/swap.status")
	for mark in twin planted; do
		[ ! -e "$(e2e_path "$dev" /root/$mark.ran)" ] || e2e_fail "$road: the $mark package's updater ran"
	done
	case "$road" in
	local|url)
		road_expect_updated "$dev" enc ;;
	stage1)
		e2e_expect_status "$status"
		e2e_expect_text "$E2E_STDOUT" "update: words not understood: 'zz'"
		road_expect_untouched "$dev" ;;
	esac
	if [ "$road" = url ]; then
		# The package was downloaded, by the fresh run alone.
		e2e_expect_eq 1 "$(grep -c 'Program.bin' "$dev/out/http.access.log")" "downloads"
	else
		e2e_expect_text "$E2E_STDOUT" "copy /tmp/Program.bin to /tmp/Program.bin"
	fi
}

# Counted reads of each road, in a run without a swap.
declare -A READS
for row in "${ROADS[@]}"; do
	IFS='|' read -r road pkg cmd status <<<"$row"
	dev=$(swap_device "$road" "$pkg")
	e2e_sh "$dev" "$(swap_cmd 0 "$cmd")"
	echo "$E2E_STATUS" > "$dev/out/swap.status"
	expect_genuine "$road" "$dev" "$status"
	READS[$road]=$(wc -l < "$(e2e_path "$dev" /var/swap/reads)")
	[ "${READS[$road]}" -ge 3 ] || e2e_fail "$road: only ${READS[$road]} reads of the package counted"
	echo "$road: ${READS[$road]} reads of the package:" >&2
	cat "$(e2e_path "$dev" /var/swap/reads)" >&2
done

# Every moment of every road, eight devices at a time.
MOMENTS=()
for row in "${ROADS[@]}"; do
	IFS='|' read -r road _ <<<"$row"
	for ((at = 1; at <= READS[$road]; at++)); do MOMENTS+=("$road|$at"); done
done
# One moment in a device of its own, checked at once; the device is released then, so that the
# moments' devices never fill the disk.
run_moment() {
	local road=$1 at=$2 row pkg cmd status dev
	for row in "${ROADS[@]}"; do
		[ "${row%%|*}" = "$road" ] && IFS='|' read -r _ pkg cmd status <<<"$row"
	done
	dev=$(swap_device "$road" "$pkg")
	e2e_sh "$dev" "$(swap_cmd "$at" "$cmd")"
	echo "$E2E_STATUS" > "$dev/out/swap.status"
	# The checks' scratch files are the moment's own: the moments are checked side by side.
	mkdir "$E2E_TMP/check.$road.$at"
	if ! (
		E2E_TMP=$E2E_TMP/check.$road.$at
		[ -s "$(e2e_path "$dev" /var/swap/swap)" ] || e2e_fail "$road: no swap after read $at"
		expect_genuine "$road" "$dev" "$status"
	) 2> "$E2E_TMP/moment.$road.$at.err"; then
		touch "$E2E_TMP/moment.$road.$at.failed"
	fi
	"$SIMDEV" destroy "$dev"
}
for m in "${MOMENTS[@]}"; do
	while [ "$(jobs -rp | wc -l)" -ge 8 ]; do wait -n || true; done
	IFS='|' read -r road at <<<"$m"
	run_moment "$road" "$at" &
done
wait
for m in "${MOMENTS[@]}"; do
	IFS='|' read -r road at <<<"$m"
	if [ -e "$E2E_TMP/moment.$road.$at.failed" ]; then
		cat "$E2E_TMP/moment.$road.$at.err" >&2
		e2e_fail "$road: the swap after read $at"
	fi
done

# No room in /tmp for the copy of another user's package: refused before anything is stopped or written.
DEV=$(swap_device local "$GENUINE")
e2e_sh "$DEV" 'used=$(du -sk /tmp | cut -f1); tool=$(du -k /usr/bin/update | cut -f1)
	mount -o remount,size=$((used + tool + 2048))k /tmp || exit 99
	update -local /tmp all -wait'
road_expect_failed "$DEV" wait 255
e2e_expect_text "$E2E_STDOUT" "copy /tmp/Program.bin to /tmp/Program.bin failed, error: No space left on device: no copy of its own for the run to read, update refused"
e2e_expect_no_call "$DEV" "pg_ctl .*"
e2e_expect_service "$DEV" core running
e2e_expect_no_text "$E2E_STDOUT" "Launch update cmd"
road_expect_untouched "$DEV"
