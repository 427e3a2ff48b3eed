#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake pkg-config clang libclang-rt-14-dev
          libcurl4-openssl-dev libmbedtls-dev libmxml-dev libgtest-dev libgmock-dev libbenchmark-dev
          busybox e2fsprogs util-linux iproute2 unzip zip curl openssl
          tftpd-hpa vsftpd lighttpd python3)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  # The test servers run only inside the simulated device: keep the packages from starting theirs.
  policy_made=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    policy_made=1
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  [ "$policy_made" = 0 ] || $SUDO rm -f /usr/sbin/policy-rc.d
fi

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j"$(nproc)"
(cd "$BUILD_DIR" && ctest -j"$(nproc)" --output-on-failure --timeout 600)

# Sanitizer build of the unit tests and bounded fuzz runs.
bash scripts/fuzz_and_sanitize.sh
