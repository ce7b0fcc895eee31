#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need (run as root).
set -euo pipefail
PKGS=(cmake g++ make pkg-config clang libclang-rt-14-dev
      libboost1.81-dev libfmt-dev nlohmann-json3-dev libserialport-dev
      zlib1g-dev libssl-dev liblz4-dev
      libgtest-dev libgmock-dev libbenchmark-dev ccache)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
