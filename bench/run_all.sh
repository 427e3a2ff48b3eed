#!/usr/bin/env bash
# Runs every benchmark of bench/ in turn and prints their figures, then a summary of the ratio lines.
# Not a test: nothing is asserted; a benchmark that fails is named at the end.
#
#     bash bench/run_all.sh            (the update and ends benchmarks need root: run as root, or they
#                                       ask sudo)
#
# Settings (environment): BUILD_DIR (release build shared by the benchmarks, default build-bench);
# each benchmark's own settings pass through.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
export BUILD_DIR BUILD=$BUILD_DIR

echo "building (Release) in $BUILD_DIR ..."
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DUPDATE_TESTS=OFF >/dev/null &&
	cmake --build "$BUILD_DIR" -j"$(nproc)" >/dev/null || { echo "run_all.sh: the build failed" >&2; exit 1; }

# The run ends come before the whole update, whose gigabytes of partition writes slow this machine's
# disk for a while after it.
BENCHES=(getfile verify aes_decrypt download ends update)
OUT=$(mktemp -d "${TMPDIR:-/tmp}/bench_all.XXXXXX")
trap 'rm -rf "$OUT"' EXIT
failed=()
for b in "${BENCHES[@]}"; do
	echo
	echo "=== bench/$b.sh"
	args=()
	[ "$b" != getfile ] || args=("$BUILD_DIR/update")
	t0=$(date +%s)
	if bash "$ROOT/bench/$b.sh" "${args[@]}" 2>&1 | tee "$OUT/$b.txt"; then
		echo "--- $b: $(($(date +%s) - t0)) s"
	else
		failed+=("$b")
		echo "--- $b: FAILED"
	fi
done

echo
echo "=== figures"
for b in "${BENCHES[@]}"; do
	[ -s "$OUT/$b.txt" ] || continue
	grep -iE 'ratio|peak|MiB/s|GiB/s|beyond' "$OUT/$b.txt" | grep -v '^building' | sed "s|^|$b: |"
done
if [ ${#failed[@]} -gt 0 ]; then
	echo "failed: ${failed[*]}" >&2
	exit 1
fi
