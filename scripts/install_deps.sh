#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the simulated device and the demo need
# (those not installed yet), with apt-get: as root itself, otherwise through sudo.
#
#     bash scripts/install_deps.sh
#
# scripts/test.sh and scripts/demo.sh both call it first.
set -euo pipefail

PACKAGES=(build-essential cmake pkg-config clang libclang-rt-14-dev
          libcurl4-openssl-dev libmbedtls-dev libmxml-dev libgtest-dev libgmock-dev libbenchmark-dev
          busybox e2fsprogs util-linux iproute2 unzip zip curl openssl
          tftpd-hpa vsftpd lighttpd python3)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

echo "Installing: ${missing[*]}"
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
