#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang++ in build-fuzz and runs each one for the given
# number of seconds (default 60), starting from the seeds in fuzz/corpus/<target>/. New inputs go
# to build-fuzz/corpus/<target>/, crashes to build-fuzz/artifacts/. Exit status 1 when a target
# found a failure.
#   scripts/fuzz.sh [seconds] [target...]      JOBS=n sets the build parallelism (default 1);
#   TIMEOUT=s the time one input may take (default 25 s; more when the machine is busy)
set -euo pipefail

seconds="${1:-60}"
shift || true
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"

# -O1 with line tables: what libFuzzer's own guide suggests, and quicker to build than -O2 -g.
cmake -S "$root" -B "$build" -DKVO_FUZZ=ON -DKVO_TESTS=OFF -DKVO_BENCH=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" >/dev/null

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(sed -n 's/^kvo_add_fuzzer(\([A-Za-z0-9_]*\).*/\1/p' "$root/fuzz/CMakeLists.txt")
fi

status=0
for target in "${targets[@]}"; do
  if ! cmake --build "$build" --target "$target" -j"${JOBS:-1}"; then
    echo "=== $target: does not build"
    status=1
    continue
  fi
  corpus="$build/corpus/$target"
  seeds="$root/fuzz/corpus/$target"
  mkdir -p "$corpus" "$build/artifacts" "$seeds"
  echo "=== $target: ${seconds} s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout="${TIMEOUT:-25}" -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "$corpus" "$seeds"; then
    echo "=== $target: FAILED (see $build/artifacts)"
    status=1
  fi
done
exit "$status"
