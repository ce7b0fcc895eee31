#!/usr/bin/env bash
# Builds everything and runs every test twice: a normal build and one under
# AddressSanitizer + UndefinedBehaviorSanitizer, whose LeakSanitizer also checks every child the
# end-to-end tests start (tool, emulator, bridge): a leak aborts the child and fails its test.
# The Ansible collection is tested against the emulators of the first build (scripts/test-ansible.sh).
# Then the tests of code that runs on more than one thread (labels *_threads: the log, the
# remote port, the bridge) run once more under ThreadSanitizer. The Windows build runs its tests
# under Wine against the emulator of the first build (scripts/build-windows.sh). Last, every fuzz
# target is built with clang and runs briefly on its seeds (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# Paths below the checkout are hashed relative to it, so a fresh clone reuses the compiler cache.
export CCACHE_BASEDIR="$PWD"
# Each stage says how long it took, so that a slow stage shows in CI's log.
stage_start=$SECONDS
stage_done() { echo "=== stage '$1' took $((SECONDS - stage_start)) s (total $SECONDS s)"; stage_start=$SECONDS; }

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKVO_WERROR=ON -DKVO_TESTS=ON -DKVO_BENCH=ON
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 300)
stage_done "release build and tests"

bash scripts/test-ansible.sh build
stage_done "ansible collection: sanity, unit tests, fleet of six emulated adapters"

bash scripts/build-windows.sh
stage_done "windows build and tests under wine"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKVO_WERROR=ON -DKVO_SANITIZE=ON -DKVO_TESTS=ON -DKVO_BENCH=OFF
cmake --build build-asan -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j"$jobs" --timeout 300)
stage_done "sanitizer build and tests"

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVO_WERROR=ON -DKVO_TSAN=ON -DKVO_TESTS=ON -DKVO_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target kvo_aux_test bridge_protocol_test kvo_serialport_remote_test \
  remote_test fault_matrix_test bridge_server_test bridge_tls_test
# Each test runs once. Every report, of a test or of a child it started, lands in its own file;
# a failed test or any report file fails the stage, the reports shown first.
reports="$PWD/build-tsan/thread-reports"
rm -rf "$reports" && mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/report"
tsan_status=0
(cd build-tsan && ctest --output-on-failure -j"$jobs" --timeout 300 -L _threads) || tsan_status=$?
if compgen -G "$reports/report*" >/dev/null; then
  cat "$reports"/report*
  echo "ThreadSanitizer reported the runs above"
  exit 1
fi
[ "$tsan_status" -eq 0 ] || exit "$tsan_status"
stage_done "thread-checker build and tests"

bash scripts/test-packages.sh
stage_done "packages"

# Every fuzz target is built with clang (so none can rot) and runs 10 s from its seeds.
JOBS="$jobs" bash scripts/fuzz.sh 10
stage_done "fuzz targets, 10 s each"
