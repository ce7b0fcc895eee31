#!/usr/bin/env bash
# Keeps the libraries layered one way (docs/architecture.md): a file of a lower library includes no
# header of a higher one, and no files include each other's headers, directly or around a ring (a
# header and its .cpp count as one; a file's include of the umbrella header of its own folder, as
# kvo_aux/log.cpp includes kvo_aux.hpp, is no step of a ring). The layers, lowest first:
#   kvo_platform < kvo_aux < kvo_bridge < kvo_serialport < kvo_sapi < ot_*, prog_* < kvo_cli < the
#   tool's entry < tools, tests, benchmarks and fuzzers.
# Usage: check-layers.sh [SOURCE_ROOT]   (default: this checkout)
#        check-layers.sh --self-test     (shows that both faults are caught, on trees it makes)
set -euo pipefail

# The layer of a file by its path, into rank and rank_name.
layer() {
  case $1 in
    src/common/kvo_platform.hpp | src/common/kvo_platform/*) rank=0 rank_name=kvo_platform ;;
    src/common/kvo_aux.hpp | src/common/kvo_aux/*) rank=1 rank_name=kvo_aux ;;
    src/common/kvo_bridge.hpp | src/common/kvo_bridge/*) rank=2 rank_name=kvo_bridge ;;
    src/common/kvo_serialport.hpp | src/common/kvo_serialport/*) rank=3 rank_name=kvo_serialport ;;
    src/common/kvo_sapi.hpp | src/common/kvo_sapi/*) rank=4 rank_name=kvo_sapi ;;
    src/open_thread/* | src/programmer/*) rank=5 rank_name="ot_*/prog_*" ;;
    src/cli/*) rank=6 rank_name=kvo_cli ;;
    src/*) rank=7 rank_name=kvo_open_thread ;;
    *) rank=8 rank_name=${1%%/*} ;;
  esac
}

# The project file an include names, as the build's include paths find it, into target; empty for
# a system header or a generated one.
resolve() {
  local from=$1 name=$2 candidate
  target=
  for candidate in "${from%/*}/$name" "src/$name" "tools/common/$name" "tests/$name"; do
    if [[ -f $candidate ]]; then
      target=$candidate
      # "a/b/../c" as the path it names, so that a file has one name.
      if [[ $target == *./* ]]; then target=$(realpath -m --relative-to=. "$target"); fi
      return
    fi
  done
}

check() {
  local root=$1 failures=0 file name target rank rank_name from_rank from_name edges
  cd "$root"
  edges=$(mktemp)
  while IFS= read -r file; do
    layer "$file"
    from_rank=$rank from_name=$rank_name
    while IFS= read -r name; do
      resolve "$file" "$name"
      [[ -n $target ]] || continue
      layer "$target"
      if ((rank > from_rank)); then
        echo "$file ($from_name) includes $target ($rank_name), a layer above it"
        failures=$((failures + 1))
      fi
      # One node per header and its .cpp; a file's own header and its folder's umbrella are no edge.
      [[ ${file%.*} != "${target%.*}" && $file != "${target%.hpp}"/* ]] || continue
      echo "${file%.*} ${target%.*}" >>"$edges"
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done < <(find src tools tests bench fuzz -type f \( -name '*.cpp' -o -name '*.hpp' \) 2>/dev/null | sort)
  local rings
  if ! rings=$(tsort "$edges" 2>&1 >/dev/null); then
    echo "files that include each other, around a ring:"
    echo "$rings" | sed -n 's/^tsort: //p' | grep -v 'input contains a loop' || true
    failures=$((failures + 1))
  fi
  rm -f "$edges"
  if ((failures > 0)); then
    echo "check-layers: $failures fault(s) in $root"
    return 1
  fi
  echo "check-layers: no include runs upward or around a ring in $root"
}

# Each case: a tree of a few files, and whether the check must refuse it.
self_test() {
  local tmp status=0
  tmp=$(mktemp -d)
  make_tree() {  # make_tree NAME FILE=INCLUDE...
    local tree=$tmp/$1 spec file include
    shift
    for spec in "$@"; do
      file=${spec%%=*} include=${spec#*=}
      mkdir -p "$tree/$(dirname "$file")"
      if [[ -n $include ]]; then printf '#include "%s"\n' "$include" >>"$tree/$file"; else : >>"$tree/$file"; fi
    done
    echo "$tree"
  }
  expect() {  # expect ok|refused TREE
    local want=$1 tree=$2 got=ok
    check "$tree" >"$tmp/out" 2>&1 || got=refused
    if [[ $got != "$want" ]]; then
      echo "self-test: $(basename "$tree") was $got, expected $want:"
      cat "$tmp/out"
      status=1
    fi
  }
  # Downward includes only, and a header with its own .cpp.
  expect ok "$(make_tree down \
    src/common/kvo_bridge/client.hpp=common/kvo_aux/buffers.hpp \
    src/common/kvo_bridge/client.cpp=common/kvo_bridge/client.hpp \
    src/common/kvo_aux/buffers.hpp= \
    src/common/kvo_serialport/port.cpp=common/kvo_bridge/client.hpp)"
  # A lower library reaching up.
  expect refused "$(make_tree upward \
    src/common/kvo_bridge/protocol.hpp=common/kvo_serialport.hpp \
    src/common/kvo_serialport.hpp=)"
  # The platform reaching a tool's header.
  expect refused "$(make_tree into_tools \
    src/common/kvo_platform/posix/port_list.cpp=../../../../tools/serial_bridge/bridge_server.hpp \
    tools/serial_bridge/bridge_server.hpp=)"
  # Two files of one library through each other's headers: worker.hpp -> client.hpp,
  # client.cpp -> worker.hpp.
  expect refused "$(make_tree ring \
    src/common/kvo_bridge/worker.hpp=common/kvo_bridge/client.hpp \
    src/common/kvo_bridge/client.hpp= \
    src/common/kvo_bridge/client.cpp=common/kvo_bridge/worker.hpp)"
  rm -rf "$tmp"
  if ((status == 0)); then echo "check-layers self-test: every case as expected"; fi
  return $status
}

if [[ ${1:-} == --self-test ]]; then
  self_test
else
  check "${1:-$(cd "$(dirname "$0")/.." && pwd)}"
fi
