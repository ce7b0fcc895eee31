#!/usr/bin/env bash
# Builds everything and runs every test: a release build (configured as the Debian packages are
# built, so its tests run on the objects the packages ship), its tests and then the Ansible
# collection's against its emulators (scripts/test-ansible.sh) beside the Windows build, whose tests
# run under Wine against the emulator (scripts/build-windows.sh); one clang build under
# AddressSanitizer and UndefinedBehaviorSanitizer that runs every test and links every fuzz target
# (its LeakSanitizer also checks every child the end-to-end tests start: a leak aborts the child and
# fails its test); the tests of code that runs on more than one thread (labels *_threads: the log,
# the remote port, the bridge) under ThreadSanitizer, beside the packages made from the release
# tree (scripts/test-packages.sh); last, every fuzz target briefly from its seeds (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# Most end-to-end tests wait on children (the tool, emulators at the speed of a real line, bridges)
# and on the deadlines they test, not on a processor: CTest runs three for each core.
test_jobs=$((jobs * 3))
# Paths below the checkout are hashed relative to it, so a fresh clone reuses the compiler cache.
export CCACHE_BASEDIR="$PWD"

# Each stage says how long it took, so that a slow stage shows in CI's log, and the table of all
# of them ends the run, whether it passed or not.
stage_start=$SECONDS
stage_table=()
background_pid=""
stage_done() {
  echo "=== stage '$1' took $((SECONDS - stage_start)) s (total $SECONDS s)"
  stage_table+=("$(printf '%6d s  %s' $((SECONDS - stage_start)) "$1")")
  stage_start=$SECONDS
}
print_stage_table() {
  local status=$?
  # A run that ends early takes the stage beside it along.
  if [[ -n $background_pid ]]; then
    pkill -TERM -P "$background_pid" 2>/dev/null || true
    kill -TERM "$background_pid" 2>/dev/null || true
  fi
  echo "=== stages"
  ((${#stage_table[@]})) && printf '%s\n' "${stage_table[@]}"
  ((status == 0)) || printf '%6d s  %s\n' $((SECONDS - stage_start)) "(the stage that failed)"
  printf '%6d s  %s\n' "$SECONDS" "total"
}
trap print_stage_table EXIT

# A stage that mostly waits (on children, on emulators at a real line's speed, on deadlines) runs
# beside a build: its output goes to a log that is shown when the stage is joined, and its failure
# fails the run there. Its line in the table says what it ran beside.
background_logs="$PWD/build/stage-logs"
background_name=""
background_start() {
  background_name=$1
  shift
  mkdir -p "$background_logs"
  local begin=$SECONDS
  (
    status=0
    "$@" || status=$?
    echo "$((SECONDS - begin))" >"$background_logs/$background_name.seconds"
    exit "$status"
  ) >"$background_logs/$background_name.log" 2>&1 &
  background_pid=$!
}
background_join() {
  local beside=$1 status=0
  wait "$background_pid" || status=$?
  echo "=== stage '$background_name' (beside $beside)"
  cat "$background_logs/$background_name.log"
  local took
  took=$(cat "$background_logs/$background_name.seconds" 2>/dev/null || echo "?")
  echo "=== stage '$background_name' took $took s, beside $beside"
  stage_table+=("$(printf '%6s s  %s (beside %s)' "$took" "$background_name" "$beside")")
  background_pid=""
  if ((status != 0)); then
    echo "=== stage '$background_name' failed"
    exit "$status"
  fi
}

# A new tree is generated for Ninja; a tree configured before keeps its generator.
configure() {
  local dir=$1
  shift
  local generator=()
  [[ -f $dir/CMakeCache.txt ]] || generator=(-G Ninja)
  cmake -S . -B "$dir" "${generator[@]}" "$@"
}

source scripts/lib/package-build.sh
configure build "${package_cmake_args[@]}" -DKVO_WERROR=ON -DKVO_TESTS=ON -DKVO_BENCH=ON
cmake --build build -j"$jobs"
stage_done "release build"

# Both run, whichever fails.
release_tests() {
  local status=0
  (cd build && ctest --output-on-failure -j"$test_jobs" --timeout 300) || status=$?
  bash scripts/test-ansible.sh build || status=$?
  return "$status"
}
background_start "release tests, then the ansible collection: sanity, unit tests, fleet of six emulated adapters" \
  release_tests
bash scripts/build-windows.sh
stage_done "windows build and tests under wine"
background_join "the windows build"
stage_start=$SECONDS

# One clang build serves the sanitizer tests and the fuzz targets (its libraries carry the
# fuzzer's coverage too), at -O1 with frame pointers and line tables for the reports; the tests'
# own code and the few files that instantiate Beast's whole stack at -O0 (cmake/KvoTargets.cmake).
configure build-asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Sanitize \
  "-DCMAKE_CXX_FLAGS_SANITIZE=-O1 -gline-tables-only" -DKVO_WERROR=ON -DKVO_SANITIZE=ON -DKVO_FUZZ=ON \
  -DKVO_TESTS=ON -DKVO_BENCH=OFF
cmake --build build-asan -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage_done "sanitizer build"
background_start "sanitizer tests" bash -c 'cd build-asan && ctest --output-on-failure -j"$1" --timeout 300' _ \
  "$test_jobs"

configure build-tsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Sanitize \
  "-DCMAKE_CXX_FLAGS_SANITIZE=-O1 -gline-tables-only" -DKVO_WERROR=ON -DKVO_TSAN=ON -DKVO_TESTS=ON \
  -DKVO_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target kvo_aux_test bridge_protocol_test kvo_serialport_remote_test \
  remote_test fault_matrix_test bridge_server_test bridge_tls_test
stage_done "thread-checker build"
background_join "the thread-checker build"
stage_start=$SECONDS

# Each test runs once. Every report, of a test or of a child it started, lands in its own file;
# a failed test or any report file fails the stage, the reports shown first.
reports="$PWD/build-tsan/thread-reports"
rm -rf "$reports" && mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/report"
tsan_status=0
background_start "packages" env KVO_PACKAGE_BUILD=build bash scripts/test-packages.sh
(cd build-tsan && ctest --output-on-failure -j"$test_jobs" --timeout 300 -L _threads) || tsan_status=$?
if compgen -G "$reports/report*" >/dev/null; then
  cat "$reports"/report*
  echo "ThreadSanitizer reported the runs above"
  exit 1
fi
[ "$tsan_status" -eq 0 ] || exit "$tsan_status"
stage_done "thread-checker tests"
background_join "the thread-checker tests"
stage_start=$SECONDS

# Every fuzz target, linked in the sanitizer build, runs 10 s from its seeds, one per core at once.
KVO_FUZZ_BUILD=build-asan JOBS="$jobs" bash scripts/fuzz.sh 10
stage_done "fuzz targets, 10 s each"
