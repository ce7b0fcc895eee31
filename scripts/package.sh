#!/usr/bin/env bash
# Builds the Debian packages kvo-open-thread, kvo-serial-bridge, kvo-adapter-emu and kvo-ansible in
# build-pkg/packages/ (NAME_VERSION_ARCH.deb) from a Release build with Debian's hardening flags
# and man pages, then checks each with lintian: an error or a warning fails the script.
# Run as root on Debian 12; it installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
# KVO_PACKAGE_BUILD=DIR packages a tree already configured with these settings (scripts/test.sh's
# release tree, which runs the tests on the same objects) instead of building build-pkg.
build=${KVO_PACKAGE_BUILD:-build-pkg}

bash scripts/install-deps.sh
source scripts/lib/package-build.sh
if [[ -z ${KVO_PACKAGE_BUILD:-} ]]; then
  cmake -S . -B "$build" -DKVO_TESTS=OFF -DKVO_BENCH=OFF "${package_cmake_args[@]}" >/dev/null
fi
cmake --build "$build" -j"$(nproc)"

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/packages/*.deb)
printf '%s\n' "${debs[@]}"
((${#debs[@]} == 4)) || { echo "expected 4 packages, found ${#debs[@]}" >&2; exit 1; }

# Tags of every level are shown; errors and warnings fail. Overrides, where a tag does not apply,
# are shipped with the packages (packaging/PACKAGE/lintian-overrides), each with its reason.
lintian --fail-on error,warning --display-info --info "${debs[@]}"
echo "lintian: no errors or warnings"
