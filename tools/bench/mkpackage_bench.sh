#!/usr/bin/env bash
# Builds and verifies a 512 MiB encrypted package and prints the times as ratios against a
# reference pass over the same bytes (a copy of the package, then sha256sum of it).
# Usage: tools/bench/mkpackage_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
BUILD_DIR=${1:-build}
MK="$BUILD_DIR/tools/mkpackage"
[ -x "$MK" ] || { echo "no $MK: build first" >&2; exit 2; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat > "$WORK/big.ini" <<'DESC'
[package]
inner_version = MBXQT710P204K01 V5.0.0
pub_version = V5.0.1
encrypt = ECI
compat = RCX740-32$
[entry 1]
name = u-boot.bin
size = 4M
fill = random:1
[entry 3]
name = uImage
size = 16M
fill = random:3
[entry 4]
name = program.img
size = 492M
fill = random:4
DESC

now() { date +%s.%N; }
"$MK" genkey -b 2048 -o "$WORK/key.pem" -p "$WORK/pub_key" >/dev/null

t0=$(now); "$MK" build -d "$WORK/big.ini" -o "$WORK/Program.bin" -k "$WORK/key.pem" >/dev/null
t1=$(now); "$MK" verify "$WORK/Program.bin" -p "$WORK/pub_key" >/dev/null
t2=$(now); cp "$WORK/Program.bin" "$WORK/copy.bin"; sha256sum "$WORK/copy.bin" >/dev/null
t3=$(now)

awk -v b="$(echo "$t1 - $t0" | bc)" -v v="$(echo "$t2 - $t1" | bc)" -v r="$(echo "$t3 - $t2" | bc)" \
    -v size="$(stat -c %s "$WORK/Program.bin")" 'BEGIN {
    printf "package %d bytes\n", size
    printf "reference (cp + sha256sum): %.2f s\n", r
    printf "build:  %.2f s  ratio %.2f\n", b, b / r
    printf "verify: %.2f s  ratio %.2f\n", v, v / r
}'
