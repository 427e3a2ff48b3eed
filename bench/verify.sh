#!/usr/bin/env bash
# Speed of the package checks against references measured in the same run on the same 512 MiB file:
#   the CRC-32 of the package body against GNU cksum (same polynomial),
#   the fold digest against openssl dgst -sha256 (one SHA-256 over the file),
#   the whole signature check of a signed 512 MiB package (fold and binding signature, one pass)
#   against openssl dgst -sha256 of the same package,
# and the peak memory of a whole check (CRC check and signature check) on a small and a large package.
# Each figure is the best of RUNS runs from a warm page cache, on all cores and held to one. The files
# lie where the device keeps them, in RAM (tmpfs, RAM_DIR), and, as a second figure, on a disk file
# system (DISK_DIR). Ratios above 1 mean faster than the reference.
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${RUNS:-5}
BUILD_DIR=${BUILD_DIR:-build-bench}
if [ ! -x "$BUILD_DIR/bench/verify_bench" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DUPDATE_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target verify_bench mkpackage >/dev/null
BENCH="$BUILD_DIR/bench/verify_bench"
MKPACKAGE="$BUILD_DIR/tools/mkpackage"

for tool in cksum openssl; do
  command -v "$tool" >/dev/null || { echo "verify.sh: $tool is needed" >&2; exit 1; }
done

RAM_DIR=${RAM_DIR:-/dev/shm}
DISK_DIR=${DISK_DIR:-/var/tmp}
works=()
trap 'rm -rf "${works[@]}"' EXIT

# Best wall time in seconds of RUNS runs of a command.
best() {
  local best_ns=0 t0 t1 i
  for ((i = 0; i < RUNS; i++)); do
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    if [ "$best_ns" -eq 0 ] || [ $((t1 - t0)) -lt "$best_ns" ]; then best_ns=$((t1 - t0)); fi
  done
  awk -v n="$best_ns" 'BEGIN { printf "%.4f", n / 1e9 }'
}

ratio() { awk -v r="$1" -v o="$2" 'BEGIN { printf "%.2f", r / o }'; }
rate() { awk -v t="$1" 'BEGIN { printf "%.2f", 512 / 1024 / t }'; }

# The figures of one placement.
bench_in() { # DIR
  local base=$1 work big small t_cksum t_crc t_ssl t_fold t_ssl_pkg t_sig t cores m_small m_big
  work=$(mktemp -d "$base/verify_bench.XXXXXX")
  works+=("$work")
  big="$work/big.bin"
  small="$work/small.bin"
  head -c $((512 * 1024 * 1024)) /dev/urandom >"$big"
  head -c $((16 * 1024 * 1024)) "$big" >"$small"
  cat "$big" "$small" >/dev/null

  echo "package checks, 512 MiB file in $base ($(df -T "$base" | awk 'NR == 2 { print $2 }')), $(nproc) cores, best of $RUNS runs"

  t_cksum=$(best cksum "$big")
  t_crc=$(best "$BENCH" crc "$big")
  echo "CRC-32:      cksum ${t_cksum} s ($(rate "$t_cksum") GiB/s), UPDATE_CountFileCrc ${t_crc} s ($(rate "$t_crc") GiB/s): ratio $(ratio "$t_cksum" "$t_crc") (goal >= 1)"

  # The CRC held to one core (cksum uses one).
  if command -v taskset >/dev/null; then
    t=$(best taskset -c 0 "$BENCH" crc "$big")
    echo "CRC-32 on 1 core(s): ${t} s ($(rate "$t") GiB/s): ratio $(ratio "$t_cksum" "$t") against cksum"
  fi

  t_ssl=$(best openssl dgst -sha256 "$big")
  t_fold=$(best "$BENCH" fold "$big")
  echo "fold digest: openssl dgst -sha256 ${t_ssl} s ($(rate "$t_ssl") GiB/s), UPDATE_CountFileSha256 ${t_fold} s ($(rate "$t_fold") GiB/s): ratio $(ratio "$t_ssl" "$t_fold") (goal >= 1)"

  # The same fold held to fewer cores (the smallest machine of the project has 8).
  if command -v taskset >/dev/null; then
    for cores in 1 8; do
      [ "$cores" -le "$(nproc)" ] || continue
      t=$(best taskset -c 0-$((cores - 1)) "$BENCH" fold "$big")
      echo "fold digest on $cores core(s): ${t} s ($(rate "$t") GiB/s): ratio $(ratio "$t_ssl" "$t") against openssl"
    done
  fi

  # The whole signature check as a run makes it, on a signed package of one 512 MiB entry.
  "$MKPACKAGE" genkey -o "$work/key.pem" -p "$work/pub_key" >/dev/null
  printf '[package]\ninner_version = BENCH\ncompat = BENCH$\n[entry 4]\nname = program.img\nfile = %s\n' "$big" >"$work/pkg.ini"
  "$MKPACKAGE" build -d "$work/pkg.ini" -o "$work/signed.bin" -k "$work/key.pem" >/dev/null
  "$BENCH" sig "$work/signed.bin" "$work/pub_key" >/dev/null || { echo "verify.sh: the signed package does not verify" >&2; exit 1; }
  cat "$work/signed.bin" >/dev/null
  t_ssl_pkg=$(best openssl dgst -sha256 "$work/signed.bin")
  t_sig=$(best "$BENCH" sig "$work/signed.bin" "$work/pub_key")
  echo "signature check (fold and binding signature): openssl dgst -sha256 ${t_ssl_pkg} s ($(rate "$t_ssl_pkg") GiB/s), UPDATE_CheckDigSig ${t_sig} s ($(rate "$t_sig") GiB/s): ratio $(ratio "$t_ssl_pkg" "$t_sig") (goal >= 1)"
  rm -f "$work/signed.bin"

  # Peak resident memory of one whole check, as the process reports it.
  peak() { "$BENCH" check "$1" | sed -n 's/.*peak resident \([0-9]*\) KiB.*/\1/p'; }
  m_small=$(peak "$small")
  m_big=$(peak "$big")
  echo "peak memory of a whole check: 16 MiB package ${m_small} KiB, 512 MiB package ${m_big} KiB (must not grow with the package)"
  rm -rf "$work"
}

bench_in "$RAM_DIR"
echo
bench_in "$DISK_DIR"
