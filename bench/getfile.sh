#!/usr/bin/env bash
# Extracts a 256 MiB entry of a 512 MiB file with the getfile applet and with dd in one run, and prints
# the speed ratio and getfile's peak memory (for a 256 MiB and a 16 MiB entry, to show that it does not
# grow with the entry).
#
#     bash bench/getfile.sh [path/to/update]
set -euo pipefail
cd "$(dirname "$0")/.."

UPDATE=$(realpath "${1:-build/update}")
REPS=${REPS:-5}
[ -x "$UPDATE" ] || { echo "no executable at $UPDATE (build first)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/getfile_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
SRC=$WORK/Program.bin
OUT=$WORK/entry.bin
OFFSET=100000007           # an odd offset inside the file
LEN=$((256 << 20))

head -c $((512 << 20)) /dev/urandom > "$SRC"
cat "$SRC" > /dev/null     # both tools read from the page cache

now() { date +%s.%N; }

# Peak resident memory in KiB of one command.
peak_kib() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%M' -o "$WORK/rss" "$@" > /dev/null
    tail -n 1 "$WORK/rss"
  else
    python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
  fi
}

run_getfile() { "$UPDATE" getfile "$SRC" "$OFFSET" "$1" "$OUT"; }
run_dd() { dd if="$SRC" of="$OUT" bs=1M iflag=skip_bytes,count_bytes skip="$OFFSET" count="$1" status=none; }

# The two tools give the same bytes.
run_getfile "$LEN"
cp "$OUT" "$WORK/ref_getfile.bin"
run_dd "$LEN"
cmp "$OUT" "$WORK/ref_getfile.bin"
rm -f "$WORK/ref_getfile.bin"

best_getfile=""
best_dd=""
for _ in $(seq "$REPS"); do
  rm -f "$OUT"; t0=$(now); run_getfile "$LEN"; t1=$(now)
  rm -f "$OUT"; t2=$(now); run_dd "$LEN"; t3=$(now)
  g=$(echo "$t1 - $t0" | bc -l); d=$(echo "$t3 - $t2" | bc -l)
  if [ -z "$best_getfile" ] || [ "$(echo "$g < $best_getfile" | bc -l)" = 1 ]; then best_getfile=$g; fi
  if [ -z "$best_dd" ] || [ "$(echo "$d < $best_dd" | bc -l)" = 1 ]; then best_dd=$d; fi
done

rm -f "$OUT"; rss_getfile_256=$(peak_kib "$UPDATE" getfile "$SRC" "$OFFSET" "$LEN" "$OUT")
rm -f "$OUT"; rss_getfile_16=$(peak_kib "$UPDATE" getfile "$SRC" "$OFFSET" $((16 << 20)) "$OUT")
rm -f "$OUT"; rss_dd=$(peak_kib dd if="$SRC" of="$OUT" bs=1M iflag=skip_bytes,count_bytes skip="$OFFSET" \
  count="$LEN" status=none)

printf 'entry of 256 MiB at offset %d of a 512 MiB file, best of %d runs\n' "$OFFSET" "$REPS"
printf '  getfile: %.3f s (%.0f MiB/s)\n' "$best_getfile" "$(echo "256 / $best_getfile" | bc -l)"
printf '  dd bs=1M: %.3f s (%.0f MiB/s)\n' "$best_dd" "$(echo "256 / $best_dd" | bc -l)"
printf '  speed ratio getfile/dd: %.2f (1 or more: getfile at least as fast)\n' \
  "$(echo "$best_dd / $best_getfile" | bc -l)"
printf 'peak resident memory: getfile %s KiB for 256 MiB, %s KiB for 16 MiB; dd %s KiB\n' \
  "$rss_getfile_256" "$rss_getfile_16" "$rss_dd"
