#!/usr/bin/env bash
# HTTP download of a package (256 MiB by default) by DOWNLOAD_CloudPackage against `curl -o` of the
# same URL from a lighttpd on 127.0.0.1, in one run, printed as ratios. The files lie in RAM (tmpfs,
# RAM_DIR), where the device downloads to; the rate is bound by the download's pause per block, not by
# where the file lies. Not a test: it only reports.
#   bench/download.sh            SIZE_MIB=64 bench/download.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
SIZE_MIB=${SIZE_MIB:-256}
LIGHTTPD=${LIGHTTPD:-/usr/sbin/lighttpd}

WORK=$(mktemp -d "${RAM_DIR:-/dev/shm}/download_bench.XXXXXX")
SERVER_PID=
cleanup() {
    if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

echo "building (Release) in $BUILD ..."
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DUPDATE_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target update_base >/dev/null
g++ -O2 -std=c++17 -I"$ROOT/include" "$ROOT/bench/download_driver.cpp" -o "$WORK/driver" \
    "$BUILD/libupdate_base.a" $(pkg-config --libs libcurl) -lpthread -ldl

mkdir -p "$WORK/www"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$WORK/www/Program.bin"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$WORK/lighttpd.conf" <<CONF
server.document-root = "$WORK/www"
server.bind = "127.0.0.1"
server.port = $PORT
server.errorlog = "$WORK/lighttpd.err"
CONF
"$LIGHTTPD" -D -f "$WORK/lighttpd.conf" </dev/null >/dev/null 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break
    sleep 0.05
done
URL="http://127.0.0.1:$PORT/Program.bin"
export no_proxy='*' NO_PROXY='*'

now() { date +%s.%N; }

# Reference: the library's own client writing the same file.
T0=$(now)
curl -s -o "$WORK/curl.bin" "$URL"
T1=$(now)
CURL_S=$(awk -v a="$T0" -v b="$T1" 'BEGIN { print b - a }')
cmp -s "$WORK/curl.bin" "$WORK/www/Program.bin" || { echo "curl copy differs" >&2; exit 1; }
rm -f "$WORK/curl.bin"

# As on the device: every progress callback writes the status file and runs one "echo" into
# /tmp/update_rate.log (harmless on this machine).
read -r RET DL_S CMDS < <("$WORK/driver" "$URL" "$WORK/Program.bin" "$WORK/download_stat.log" 2>&1 >/dev/null)
[ "$RET" = 0 ] || { echo "download failed: $RET" >&2; exit 1; }
cmp -s "$WORK/Program.bin" "$WORK/www/Program.bin" || { echo "downloaded copy differs" >&2; exit 1; }
rm -f "$WORK/Program.bin"

# The same with the shell runs counted instead of run: what is left is the 1 ms sleep per block
# and the synchronous status writes.
read -r RET NS_S CMDS < <("$WORK/driver" "$URL" "$WORK/Program.bin" "$WORK/download_stat.log" --no-shell 2>&1 >/dev/null)
[ "$RET" = 0 ] || { echo "download failed: $RET" >&2; exit 1; }
cmp -s "$WORK/Program.bin" "$WORK/www/Program.bin" || { echo "downloaded copy differs" >&2; exit 1; }

printf 'package size:                        %d MiB\n' "$SIZE_MIB"
printf 'curl -o (reference):                 %8.3f s\n' "$CURL_S"
printf 'DOWNLOAD_CloudPackage:               %8.3f s   ratio %.1f\n' "$DL_S" "$(awk -v a="$DL_S" -v b="$CURL_S" 'BEGIN { print a / b }')"
printf '  without the shell runs (%d calls): %8.3f s   ratio %.1f\n' "$CMDS" "$NS_S" "$(awk -v a="$NS_S" -v b="$CURL_S" 'BEGIN { print a / b }')"
printf '  blocks of 1 ms sleep each, at least %d (16 KiB blocks)\n' $((SIZE_MIB * 64))
