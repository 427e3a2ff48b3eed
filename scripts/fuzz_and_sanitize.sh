#!/usr/bin/env bash
# Hardening checks after the normal test run:
#  1. the unit tests built with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), the
#     simulated-device cases (label e2e) left out;
#  2. the libFuzzer targets built with clang (build-fuzz/) and each run for a bounded time, all at
#     once, from the seed corpora in tests/fuzz/corpus/.
# Any sanitizer report, failed test or fuzzer finding fails the script. Crash inputs are kept in
# build-fuzz/artifacts/; replay one with: build-fuzz/tests/fuzz/fuzz_<target> <file>.
#
# Settings (environment): FUZZ_SECONDS (run time of each target, default 20), JOBS (default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
ASAN_DIR=$ROOT/build-asan
FUZZ_DIR=$ROOT/build-fuzz
TARGETS=(partition accept version aes_decrypt getfile)
START=$SECONDS

# Every report ends the process with a failure, so that ctest and the fuzzers see it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== sanitizer build of the unit tests ($ASAN_DIR)"
cmake -S . -B "$ASAN_DIR" -DCMAKE_BUILD_TYPE=Debug -DUPDATE_SANITIZE=ON >/dev/null
cmake --build "$ASAN_DIR" -j"$JOBS" >"$ASAN_DIR/build.log" 2>&1 || { tail -50 "$ASAN_DIR/build.log"; exit 1; }
(cd "$ASAN_DIR" && ctest -j"$JOBS" -LE e2e --output-on-failure --timeout 600)
echo "== sanitizer tests done after $((SECONDS - START)) s"

echo "== fuzz targets ($FUZZ_DIR)"
cmake -S . -B "$FUZZ_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DUPDATE_FUZZ=ON -DUPDATE_TESTS=OFF >/dev/null
cmake --build "$FUZZ_DIR" -j"$JOBS" --target update_fuzzers >"$FUZZ_DIR/build.log" 2>&1 ||
    { tail -50 "$FUZZ_DIR/build.log"; exit 1; }

# New inputs go to a working corpus in the build tree; the seeds in the repository stay as they are.
# The targets' scratch directories go to the build tree too.
rm -rf "$FUZZ_DIR/artifacts" "$FUZZ_DIR/logs" "$FUZZ_DIR/tmp"
mkdir -p "$FUZZ_DIR/artifacts" "$FUZZ_DIR/logs" "$FUZZ_DIR/tmp"
declare -A PIDS
for target in "${TARGETS[@]}"; do
    mkdir -p "$FUZZ_DIR/corpus/$target"
    # The package target needs room for the head area (2052 bytes) and a table after it.
    max_len=4096
    [ "$target" = partition ] && max_len=8192
    TMPDIR="$FUZZ_DIR/tmp" "$FUZZ_DIR/tests/fuzz/fuzz_$target" -max_total_time="$FUZZ_SECONDS" -max_len="$max_len" -timeout=10 \
        -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1 \
        -artifact_prefix="$FUZZ_DIR/artifacts/$target-" \
        "$FUZZ_DIR/corpus/$target" "$ROOT/tests/fuzz/corpus/$target" >"$FUZZ_DIR/logs/$target.log" 2>&1 &
    PIDS[$target]=$!
done

failed=0
for target in "${TARGETS[@]}"; do
    status=0
    wait "${PIDS[$target]}" || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$FUZZ_DIR/logs/$target.log")
    if [ "$status" -ne 0 ] || compgen -G "$FUZZ_DIR/artifacts/$target-*" >/dev/null; then
        echo "-- fuzz_$target: FINDING (exit $status), log $FUZZ_DIR/logs/$target.log"
        grep -v '^#[0-9]' "$FUZZ_DIR/logs/$target.log" | tail -60
        failed=1
    else
        echo "-- fuzz_$target: ${runs:-?} inputs in ${FUZZ_SECONDS} s, no finding"
    fi
done
echo "== fuzz_and_sanitize: $((SECONDS - START)) s"
if [ "$failed" -ne 0 ]; then
    echo "fuzz targets: findings in $FUZZ_DIR/artifacts"
    exit 1
fi
echo "fuzz_and_sanitize: sanitizer tests and all ${#TARGETS[@]} fuzz targets clean"
