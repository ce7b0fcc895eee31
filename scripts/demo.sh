#!/usr/bin/env bash
# Builds the tool and the adapter emulator, starts the emulator on a pseudo-terminal and reads the
# board information from it with `kvo_open_thread info`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
generator=()
[ -f build-demo/CMakeCache.txt ] || generator=(-G Ninja)  # a tree configured before keeps its generator
cmake -S . -B build-demo "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVO_TESTS=OFF -DKVO_BENCH=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" --target kvo_open_thread kvo_adapter_emu >/dev/null

out=$(mktemp)
fifo=$(mktemp -u)
mkfifo "$fifo"
# The emulator stops when this script closes its standard input.
exec 3<>"$fifo"
rm -f "$fifo"
build-demo/tools/adapter_emu/kvo_adapter_emu <&3 >"$out" &
emu=$!
trap 'exec 3>&-; kill $emu 2>/dev/null || true; wait $emu 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do
  dev=$(head -n1 "$out" 2>/dev/null || true)
  [ -n "$dev" ] && break
  read -r -t 0.05 <&3 || true
done
echo "\$ kvo_open_thread"
build-demo/src/kvo_open_thread
echo "\$ kvo_open_thread info -d $dev"
build-demo/src/kvo_open_thread info -d "$dev"
