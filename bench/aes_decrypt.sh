#!/bin/bash
# Benchmark of the aes_decrypt applet, printed as ratios against a reference in one run:
#  - sampled mode: a package with a 256 MiB program entry deciphered by six processes at once, as
#    the update deciphers it (boot loader and kernel whole, the program in four parts), against one
#    read of the same file (cat > /dev/null);
#  - contiguous mode: a file deciphered in place against openssl enc -d -aes-256-ecb on the same bytes.
# The bytes are random: deciphering costs the same whatever they hold.
#
# The files lie where the device keeps them, in RAM (tmpfs), and, as a second figure, on a disk file
# system.
#
# Settings (environment): BUILD_DIR (release build, default build-bench), BENCH_DIR (where the files
# go; when not given, RAM_DIR (default /dev/shm) and then DISK_DIR (default /var/tmp)), PROG_MIB
# (program entry, default 256), CONT_MIB (contiguous file, default 16), REPS (best of, default 3).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
PROG_MIB=${PROG_MIB:-256}
CONT_MIB=${CONT_MIB:-16}
REPS=${REPS:-3}
if [ -z "${BENCH_DIR:-}" ]; then
    BENCH_DIR=${RAM_DIR:-/dev/shm} bash "$0" "$@"
    echo
    BENCH_DIR=${DISK_DIR:-/var/tmp} bash "$0" "$@"
    exit
fi

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DUPDATE_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target update -j8 >/dev/null
TOOL=$BUILD_DIR/update

WORK=$(mktemp -d "$BENCH_DIR/aes_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
PKG=$WORK/Program.bin
KEY=$WORK/update_keyfac
STRIDE=4096
UNIT=$((16 * STRIDE))

now_ns() { date +%s%N; }

# Package: 4 KiB head, boot loader 1 MiB + 1000, kernel 8 MiB + 3000, program PROG_MIB MiB + 777,
# 100 KiB behind.
BOOT_OFS=4096
BOOT_LEN=$((1024 * 1024 + 1000))
KERN_OFS=$((BOOT_OFS + BOOT_LEN))
KERN_LEN=$((8 * 1024 * 1024 + 3000))
PROG_OFS=$((KERN_OFS + KERN_LEN))
PROG_LEN=$((PROG_MIB * 1024 * 1024 + 777))
SIZE=$((PROG_OFS + PROG_LEN + 100 * 1024))
openssl rand -out "$PKG" "$SIZE" 2>/dev/null || head -c "$SIZE" /dev/urandom >"$PKG"
head -c $((6 * 192)) /dev/urandom >"$KEY"

# The program entry's four parts of whole units, larger parts first.
UNITS=$((PROG_LEN / UNIT))
PART_OFS=()
PART_LEN=()
ofs=$PROG_OFS
for k in 0 1 2 3; do
    n=$((UNITS / 4))
    [ "$k" -lt $((UNITS % 4)) ] && n=$((n + 1))
    PART_OFS+=("$ofs")
    PART_LEN+=($((n * UNIT)))
    ofs=$((ofs + n * UNIT))
done

run_sampled() {
    local pids=()
    "$TOOL" aes_decrypt -f "$PKG" -s "$BOOT_OFS" -L "$BOOT_LEN" -S "$STRIDE" -K "$KEY" -p 128 >/dev/null & pids+=($!)
    "$TOOL" aes_decrypt -f "$PKG" -s "$KERN_OFS" -L "$KERN_LEN" -S "$STRIDE" -K "$KEY" -p 320 >/dev/null & pids+=($!)
    for k in 0 1 2 3; do
        "$TOOL" aes_decrypt -f "$PKG" -s "${PART_OFS[$k]}" -L "${PART_LEN[$k]}" -S "$STRIDE" -K "$KEY" \
            -p $((192 * (2 + k) + 128)) >/dev/null & pids+=($!)
    done
    local rc=0
    for p in "${pids[@]}"; do wait "$p" || rc=1; done
    return $rc
}

best() { # best (smallest) of REPS timings of the command given, in ns
    local b=0 t0 t1 i
    for ((i = 0; i < REPS; i++)); do
        t0=$(now_ns)
        "$@"
        t1=$(now_ns)
        if [ "$b" -eq 0 ] || [ $((t1 - t0)) -lt "$b" ]; then b=$((t1 - t0)); fi
    done
    echo "$b"
}

cat_pkg() { cat "$PKG" >/dev/null; }

cat_pkg # into the page cache
T_SAMPLED=$(best run_sampled)
T_CAT=$(best cat_pkg)

# Contiguous mode against openssl on the same bytes (openssl writes a second file).
CONT=$WORK/cont.bin
head -c $((CONT_MIB * 1024 * 1024)) "$PKG" >"$CONT"
HEXKEY=$(head -c 32 "$KEY" | od -An -tx1 | tr -d ' \n')
run_cont() { "$TOOL" aes_decrypt -f "$CONT" -s 0 -L 0 -S 0 -K "$KEY" -p 128 >/dev/null; }
run_openssl() { openssl enc -d -aes-256-ecb -nopad -K "$HEXKEY" -in "$CONT" -out "$WORK/cont.out"; }
T_CONT=$(best run_cont)
T_SSL=$(best run_openssl)

awk -v ts="$T_SAMPLED" -v tc="$T_CAT" -v tn="$T_CONT" -v to="$T_SSL" -v mib="$((SIZE / 1024 / 1024))" \
    -v cmib="$CONT_MIB" -v dir="$BENCH_DIR" -v cpus="$(nproc)" \
    -v fs="$(df -T "$BENCH_DIR" | awk 'NR == 2 { print $2 }')" 'BEGIN {
    printf "files in %s (%s), %d CPUs, best of '"$REPS"'\n", dir, fs, cpus
    printf "sampled, 6 processes, %d MiB package: %8.1f ms   cat > /dev/null: %8.1f ms   ratio %.2f\n", mib, ts / 1e6, tc / 1e6, ts / tc
    printf "contiguous, %d MiB:                   %8.1f ms   openssl ecb -d:  %8.1f ms   ratio %.1f (%.1f MiB/s)\n", cmib, tn / 1e6, to / 1e6, tn / to, cmib / (tn / 1e9)
}'
