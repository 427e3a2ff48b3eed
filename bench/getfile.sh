#!/usr/bin/env bash
# Extracts a 256 MiB entry of a 512 MiB file with the getfile applet and with
# dd bs=1M iflag=skip_bytes,count_bytes of the same range, in one run, and prints the speed ratio and
# getfile's peak memory (for a 256 MiB and a 16 MiB entry, to show that it does not grow with the
# entry). The files lie where the device keeps them, in RAM (tmpfs), and, as a second figure, on a
# disk file system; the entry starts at an odd offset and at a page-aligned one. Both tools read from
# the page cache and write a new file each time. Not a test: it only reports.
#
#     bash bench/getfile.sh [path/to/update]
#
# Settings (environment): REPS (best of, default 9), RAM_DIR (default /dev/shm), DISK_DIR (a folder on
# a disk file system, default /var/tmp).
set -euo pipefail
cd "$(dirname "$0")/.."

UPDATE=$(realpath "${1:-build/update}")
REPS=${REPS:-9}
RAM_DIR=${RAM_DIR:-/dev/shm}
DISK_DIR=${DISK_DIR:-/var/tmp}
[ -x "$UPDATE" ] || { echo "no executable at $UPDATE (build first)" >&2; exit 1; }
LEN=$((256 << 20))
OFFSETS=(100000007 100003840) # an odd offset, and a page-aligned one

WORKS=()
trap 'rm -rf "${WORKS[@]}"' EXIT

now() { date +%s%N; }

# Peak resident memory in KiB of one command.
peak_kib() {
	local out=$1
	shift
	if [ -x /usr/bin/time ]; then
		/usr/bin/time -f '%M' -o "$out" "$@" >/dev/null
		tail -n 1 "$out"
	else
		python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
	fi
}

# One file system: the ratio for each offset, then the peak memory.
bench_in() { # DIR LABEL
	local dir=$1 label=$2 work src out ofs
	work=$(mktemp -d "$dir/getfile_bench.XXXXXX")
	WORKS+=("$work")
	src=$work/Program.bin
	out=$work/entry.bin
	local fs
	fs=$(df -T "$work" | awk 'NR == 2 { print $2 }')
	head -c $((512 << 20)) /dev/urandom >"$src"
	cat "$src" >/dev/null # both tools read from the page cache

	run_getfile() { "$UPDATE" getfile "$src" "$ofs" "$1" "$out"; }
	run_dd() { dd if="$src" of="$out" bs=1M iflag=skip_bytes,count_bytes skip="$ofs" count="$1" status=none; }

	for ofs in "${OFFSETS[@]}"; do
		# The two tools give the same bytes.
		run_getfile "$LEN"
		mv "$out" "$work/ref_getfile.bin"
		run_dd "$LEN"
		cmp "$out" "$work/ref_getfile.bin"
		rm -f "$work/ref_getfile.bin"

		local best_g=0 best_d=0 t0 t1 i
		for ((i = 0; i < REPS; i++)); do
			rm -f "$out"; t0=$(now); run_getfile "$LEN"; t1=$(now)
			if [ "$best_g" = 0 ] || [ $((t1 - t0)) -lt "$best_g" ]; then best_g=$((t1 - t0)); fi
			rm -f "$out"; t0=$(now); run_dd "$LEN"; t1=$(now)
			if [ "$best_d" = 0 ] || [ $((t1 - t0)) -lt "$best_d" ]; then best_d=$((t1 - t0)); fi
		done
		awk -v g="$best_g" -v d="$best_d" -v ofs="$ofs" -v label="$label" -v fs="$fs" 'BEGIN {
			printf "%s (%s), offset %d: getfile %.3f s (%.0f MiB/s), dd bs=1M %.3f s (%.0f MiB/s): speed ratio getfile/dd %.2f\n", label, fs, ofs, g / 1e9, 256 / (g / 1e9), d / 1e9, 256 / (d / 1e9), d / g
		}'
	done

	ofs=${OFFSETS[0]}
	local rss_256 rss_16 rss_dd
	rm -f "$out"; rss_256=$(peak_kib "$work/rss" "$UPDATE" getfile "$src" "$ofs" "$LEN" "$out")
	rm -f "$out"; rss_16=$(peak_kib "$work/rss" "$UPDATE" getfile "$src" "$ofs" $((16 << 20)) "$out")
	rm -f "$out"; rss_dd=$(peak_kib "$work/rss" dd if="$src" of="$out" bs=1M iflag=skip_bytes,count_bytes \
		skip="$ofs" count="$LEN" status=none)
	echo "$label: peak resident memory: getfile $rss_256 KiB for 256 MiB, $rss_16 KiB for 16 MiB; dd $rss_dd KiB"
	rm -rf "$work"
}

echo "entry of 256 MiB of a 512 MiB file, best of $REPS runs, $(nproc) CPUs (1 or more: getfile at least as fast as dd)"
bench_in "$RAM_DIR" "RAM"
bench_in "$DISK_DIR" "disk"
