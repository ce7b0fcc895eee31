#!/usr/bin/env bash
# Builds kvo_open_thread.exe for 64-bit Windows with mingw-w64, runs its unit tests and the
# end-to-end checks under Wine (scripts/wine-e2e.sh), and packs the release zip:
#   build-windows/kvo_open_thread-<version>-windows-x86_64.zip
# Environment: WIN_DEPS (default: ../win-deps beside the checkout) holds GoogleTest built for
# mingw; BUILD_LOCK (default /tmp/kvo-build.lock) is taken around every compile, so that builds
# sharing the machine take turns (empty: no lock, for a caller that holds it already);
# SKIP_E2E=1 leaves the end-to-end checks out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-windows
deps=${WIN_DEPS:-$(dirname "$root")/win-deps}
lock=${BUILD_LOCK-/tmp/kvo-build.lock}
jobs=$(nproc)
locked() { if [ -n "$lock" ]; then flock "$lock" "$@"; else "$@"; fi; }

timings=()
stage_start=0
begin() {
  stage_start=$(date +%s.%N)
  echo "=== $1"
}
# Records the time of the stage begun last.
end() {
  timings+=("$(awk -v name="$1" -v a="$stage_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%-30s %7.1f s", name, b - a }')")
}
print_timings() {
  echo "=== timings"
  printf '%s\n' "${timings[@]}"
}
trap print_timings EXIT

begin "packages"
pkgs=(cmake make ccache g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 zip googletest libboost1.81-dev
      libfmt-dev nlohmann-json3-dev)
bash scripts/install-packages.sh "${pkgs[@]}"
wine=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
wineserver=${WINESERVER:-$(command -v wineserver || echo /usr/lib/wine/wineserver)}
end "packages"

# GoogleTest from Debian's source package, built once per source and compiler version.
begin "GoogleTest for mingw"
gtest_stamp="googletest $(dpkg-query -W -f='${Version}' googletest) $(x86_64-w64-mingw32-g++-posix -dumpversion) without gmock"
if [ "$(cat "$deps/googletest/stamp" 2>/dev/null)" != "$gtest_stamp" ]; then
  rm -rf "$deps/googletest-build" "$deps/googletest"
  mkdir -p "$deps"
  cmake -S /usr/src/googletest -B "$deps/googletest-build" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_STANDARD=20 -DBUILD_GMOCK=OFF \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_INSTALL_PREFIX="$deps/googletest" >/dev/null
  locked cmake --build "$deps/googletest-build" -j"$jobs" >/dev/null
  cmake --install "$deps/googletest-build" >/dev/null
  echo "$gtest_stamp" >"$deps/googletest/stamp"
else
  echo "cached in $deps/googletest"
fi
end "GoogleTest for mingw"

begin "configure"
# A new tree is generated for Ninja; a tree configured before keeps its generator.
generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKVO_WERROR=ON -DKVO_TESTS=ON \
  -DGTest_DIR="$deps/googletest/lib/cmake/GTest" -DCMAKE_CROSSCOMPILING_EMULATOR="$wine" >/dev/null
end "configure"

begin "build (tool and unit tests)"
locked cmake --build "$build" -j"$jobs"
end "build (tool and unit tests)"
exe=$build/src/kvo_open_thread.exe

# A prefix of the build's own; console programs need no display.
begin "Wine prefix"
export WINEPREFIX=$build/wineprefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers: the tool needs neither.
export WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot -i >"$build/wineboot.log" 2>&1 || { cat "$build/wineboot.log"; exit 1; }
  "$wineserver" -w
else
  echo "reused $WINEPREFIX"
fi
end "Wine prefix"

begin "unit tests under Wine"
# One server for all test programs: programs that start at once with no server running each start
# one, and a client of the server that loses that race fails with "recvmsg: Connection reset by
# peer". It ends 5 s after its last client, before the end-to-end checks start their own.
"$wineserver" -p5
(cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 300)
end "unit tests under Wine"

if [ "${SKIP_E2E:-0}" != 1 ]; then
  begin "end to end under Wine"
  WINE="$wine" WINESERVER="$wineserver" BUILD_LOCK="$lock" bash scripts/wine-e2e.sh "$exe"
  end "end to end under Wine"
fi

begin "release zip"
version=$(sed -n 's/^project(kvo_open_thread VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=kvo_open_thread-$version-windows-x86_64
stage=$build/$name
rm -rf "$stage" "$build/$name.zip"
mkdir -p "$stage"
cp "$exe" "$stage/"
x86_64-w64-mingw32-strip "$stage/kvo_open_thread.exe"
sed "s/@VERSION@/$version/" docs/windows-readme.txt | sed 's/$/\r/' >"$stage/README.txt"
(cd "$build" && zip -q -r "$name.zip" "$name")
rm -rf "$stage"
echo "$build/$name.zip"
end "release zip"
