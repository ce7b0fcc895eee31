# The settings of a build whose programs go into the Debian packages, for scripts/package.sh and
# for scripts/test.sh, whose release tree is built the same way so that its tests run on the very
# objects the packages ship and the packages need no second build. Sourced; installs the tools the
# packages are made with (run as root), then sets package_cmake_args.
bash "$(dirname "${BASH_SOURCE[0]}")/../install-packages.sh" dpkg-dev fakeroot file help2man lintian man-db \
  bash-completion

# The dates in the man pages and the changelogs are those of the last commit, so the same sources
# make the same packages.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
# Debian's flags (fortified sources, stack protector, full RELRO, immediate binding) without
# debugging information, which the packages would strip anyway.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
package_cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
package_cxxflags=${package_cxxflags//-g /}
package_cmake_args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DKVO_MAN_PAGES=ON
  "-DCMAKE_STRIP=$PWD/packaging/strip" "-DCMAKE_CXX_FLAGS=$package_cxxflags"
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
