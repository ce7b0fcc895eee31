#!/usr/bin/env bash
# Runs the end-to-end tests and the tests of multi-threaded code (the log, the remote port, the
# bridge) N times in a row while other work keeps both cores busy, the way a loaded CI machine
# runs them. A test that passes only when the machine is idle fails here: it waits on an order of
# events or a time that only an idle machine gives.
#
#   scripts/stress-tests.sh N [BUILD_DIR]
#
# BUILD_DIR (default build) is configured and built as the test script builds it when it holds no
# tests yet; a sanitizer build (build-asan, build-tsan) runs with the test script's options.
# KVO_STRESS_LOAD=none runs without the extra load (stress-ng on every core otherwise);
# KVO_STRESS_TESTS sets the ctest label expression (default: e2e and *_threads).
# Each run's output stays in BUILD_DIR/stress/run-K.log; the summary names every test that failed
# and in which runs. The status is 0 only when every run passed.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:?usage: scripts/stress-tests.sh N [BUILD_DIR]}
build=${2:-build}
labels=${KVO_STRESS_TESTS:-e2e|_threads}
jobs=$(nproc)

if [[ ! -f "$build/CTestTestfile.cmake" ]]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKVO_WERROR=ON -DKVO_TESTS=ON -DKVO_BENCH=OFF
  cmake --build "$build" -j"$jobs"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [[ -z "${TSAN_OPTIONS:-}" ]]; then
  mkdir -p "$build/stress"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$PWD/$build/stress/thread-report"
fi

load_pid=
if [[ "${KVO_STRESS_LOAD:-cpu}" != none ]]; then
  bash scripts/install-packages.sh stress-ng
  stress-ng --cpu "$jobs" --quiet &
  load_pid=$!
fi
stop_load() { [[ -n "$load_pid" ]] && kill "$load_pid" 2>/dev/null && wait "$load_pid" 2>/dev/null; true; }
trap stop_load EXIT

logs="$build/stress"
mkdir -p "$logs"
rm -f "$logs"/run-*.log "$logs"/thread-report*
declare -A failed_in=()
failed_runs=0
for ((k = 1; k <= runs; ++k)); do
  start=$SECONDS
  log="$logs/run-$k.log"
  if (cd "$build" && ctest -L "$labels" -j"$jobs" --timeout 300 --output-on-failure) >"$log" 2>&1; then
    echo "run $k of $runs: passed in $((SECONDS - start)) s"
  else
    failed_runs=$((failed_runs + 1))
    names=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\|Child aborted\|Exception\).*/\1/p' "$log")
    echo "run $k of $runs: FAILED in $((SECONDS - start)) s ($log):"
    while read -r name; do
      [[ -z "$name" ]] && continue
      echo "  $name"
      failed_in[$name]+=" $k"
    done <<<"$names"
  fi
done

if compgen -G "$logs/thread-report*" >/dev/null; then
  cat "$logs"/thread-report*
  echo "ThreadSanitizer reported the runs above"
  failed_runs=$((failed_runs + 1))
fi
echo
if ((failed_runs == 0)); then
  echo "all $runs runs passed"
  exit 0
fi
echo "$failed_runs of $runs runs failed; the tests that failed, with the runs they failed in:"
for name in "${!failed_in[@]}"; do echo "  $name:${failed_in[$name]}"; done
exit 1
