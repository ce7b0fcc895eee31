#!/usr/bin/env bash
# Builds the Debian packages kvo-open-thread, kvo-serial-bridge, kvo-adapter-emu and kvo-ansible in
# build-pkg/packages/ (NAME_VERSION_ARCH.deb) from a Release build with Debian's hardening flags
# and man pages, then checks each with lintian: an error or a warning fails the script.
# Run as root on Debian 12; it installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-pkg

bash scripts/install-deps.sh
tools=(dpkg-dev fakeroot file help2man lintian man-db bash-completion)
bash scripts/install-packages.sh "${tools[@]}"

# The dates in the man pages and the changelogs are those of the last commit, so the same sources
# make the same packages.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
# Debian's flags (fortified sources, stack protector, full RELRO, immediate binding) without
# debugging information, which the packages would strip anyway.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
cxxflags=${cxxflags//-g /}
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKVO_TESTS=OFF -DKVO_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DKVO_MAN_PAGES=ON -DCMAKE_STRIP="$PWD/packaging/strip" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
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
