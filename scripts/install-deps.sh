#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need (run as root).
set -euo pipefail
PKGS=(cmake ninja-build g++ make pkg-config clang libclang-rt-14-dev lld
      libboost1.81-dev libfmt-dev nlohmann-json3-dev libserialport-dev
      zlib1g-dev libssl-dev liblz4-dev
      libgtest-dev libbenchmark-dev ccache
      ansible-core)
bash "$(dirname "$0")/install-packages.sh" "${PKGS[@]}"
