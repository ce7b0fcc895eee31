#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang++ in build-fuzz and runs each one for the given
# number of seconds (default 60), starting from the seeds in fuzz/corpus/<target>/. New inputs go
# to build-fuzz/corpus/<target>/, crashes to build-fuzz/artifacts/. Exit status 1 when a target
# found a failure.
#   scripts/fuzz.sh [seconds] [target...]      JOBS=n builds with n jobs and runs n targets at once
#   (default 1); TIMEOUT=s the time one input may take (default 25 s; more when the machine is busy);
#   KVO_FUZZ_BUILD=DIR uses a tree already configured with clang and KVO_FUZZ=ON (scripts/test.sh's
#   sanitizer tree, which links the fuzz targets from the objects its tests ran on).
set -euo pipefail

seconds="${1:-60}"
shift || true
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KVO_FUZZ_BUILD:-$root/build-fuzz}"
build="$(mkdir -p "$build" && cd "$build" && pwd)"
jobs="${JOBS:-1}"

if [ -z "${KVO_FUZZ_BUILD:-}" ]; then
  # -O1 with line tables: what libFuzzer's own guide suggests, and quicker to build than -O2 -g.
  cmake -S "$root" -B "$build" -DKVO_FUZZ=ON -DKVO_TESTS=OFF -DKVO_BENCH=OFF \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" >/dev/null
fi

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(sed -n 's/^kvo_add_fuzzer(\([A-Za-z0-9_]*\).*/\1/p' "$root/fuzz/CMakeLists.txt")
fi

status=0
built=()
for target in "${targets[@]}"; do
  if cmake --build "$build" --target "$target" -j"$jobs"; then
    built+=("$target")
  else
    echo "=== $target: does not build"
    status=1
  fi
done

# Runs one target; its output goes to its log, its verdict to a file beside it.
logs="$build/fuzz-logs"
rm -rf "$logs" && mkdir -p "$logs" "$build/artifacts"
run_target() {
  local target=$1 corpus="$build/corpus/$1" seeds="$root/fuzz/corpus/$1"
  mkdir -p "$corpus" "$seeds"
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout="${TIMEOUT:-25}" -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$corpus" "$seeds" >"$logs/$target.log" 2>&1; then
    echo passed >"$logs/$target.verdict"
  else
    echo failed >"$logs/$target.verdict"
  fi
}

# The targets run $jobs at a time, each for the whole time given; their logs are shown in order.
running=0
for target in "${built[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait || true
for target in "${built[@]}"; do
  echo "=== $target: ${seconds} s"
  cat "$logs/$target.log"
  if [ "$(cat "$logs/$target.verdict" 2>/dev/null)" != passed ]; then
    echo "=== $target: FAILED (see $build/artifacts)"
    status=1
  fi
done
exit "$status"
