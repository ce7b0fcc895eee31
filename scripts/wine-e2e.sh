#!/usr/bin/env bash
# End-to-end checks of kvo_open_thread.exe under Wine, against the Linux adapter emulator on a
# pseudo-terminal that Wine sees as a COM port, and through the Linux serial bridge on loopback.
# The Linux build of the tool is the reference: where the run does not depend on timing, the
# Windows program must print the same bytes.
#   scripts/wine-e2e.sh [path/to/kvo_open_thread.exe]
# Environment: WINEPREFIX (required: a prefix made with wineboot), WINE (wine64), LINUX_BUILD (the
# Linux build directory, default build/; the emulator, the bridge and the tool are built there
# when missing), BUILD_LOCK (taken around that build; empty: none), WINE_COM (the COM port used, default COM5).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
exe=$(realpath "${1:-build-windows/src/kvo_open_thread.exe}")
linux=$(realpath -m "${LINUX_BUILD:-$root/build}")
lock=${BUILD_LOCK-/tmp/kvo-build.lock}
wine=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
com=${WINE_COM:-COM5}
: "${WINEPREFIX:?WINEPREFIX must name a Wine prefix (scripts/build-windows.sh makes one)}"
export WINEPREFIX WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

tool=$linux/src/kvo_open_thread
emu=$linux/tools/adapter_emu/kvo_adapter_emu
bridge=$linux/tools/serial_bridge/kvo_serial_bridge
locked() { if [ -n "$lock" ]; then flock "$lock" "$@"; else "$@"; fi; }
if [ ! -x "$tool" ] || [ ! -x "$emu" ] || [ ! -x "$bridge" ]; then
  echo "building the Linux tool, emulator and bridge in $linux"
  bash scripts/install-deps.sh
  [ -f "$linux/CMakeCache.txt" ] || cmake -S . -B "$linux" -DCMAKE_BUILD_TYPE=Release -DKVO_TESTS=ON >/dev/null
  locked cmake --build "$linux" -j"$(nproc)" --target kvo_open_thread kvo_adapter_emu kvo_serial_bridge
fi

work=$(mktemp -d)
link="$WINEPREFIX/dosdevices/${com,,}"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -f "$link"
  rm -rf "$work"
}
trap cleanup EXIT

# Wine's server opens the COM ports' devices, so a pseudo-terminal becomes its controlling
# terminal, and the hang-up when an emulator ends makes it print its objects: its output goes to
# a log beside the prefix. It stays 10 s after the last program, so one server serves every run.
wineserver=${WINESERVER:-$(command -v wineserver || echo /usr/lib/wine/wineserver)}
"$wineserver" -w  # a server started before, with another output, ends first
"$wineserver" -p10 2>>"$(dirname "$WINEPREFIX")/wineserver.log"

source scripts/lib/checks.sh
pass() { echo "PASS $1"; }
# The lines of an output: a step line starts with a carriage return that overwrites the running
# line before it.
lines() { tr '\r' '\n' <"$1" | grep -v '^$'; }
# Shows how two outputs differ.
differ() { diff <(od -c "$1") <(od -c "$2") | head -20 || true; }

# Waits, at most `seconds`, for the process to end; its status in $status (124: still running).
wait_for_exit() {
  local pid=$1 seconds=$2
  timeout "$seconds" tail --pid="$pid" -f /dev/null || true
  if kill -0 "$pid" 2>/dev/null; then
    status=124
  else
    status=0
    wait "$pid" || status=$?
  fi
}

# Starts a program in the background and reads the first line it prints (a device or an
# address) into $first; its process in $service_pid. name: the files' stem in $work. Programs
# started later (Wine's server among them) inherit only the reading end of its output.
start_service() {
  local name=$1 out
  shift
  mkfifo "$work/$name.out"
  "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" &
  service_pid=$!
  pids+=("$service_pid")
  exec {out}<"$work/$name.out"
  first=
  if ! IFS= read -r -t 10 first <&"$out"; then
    cat "$work/$name.err" >&2
    echo "$name printed nothing within 10 s" >&2
    exit 1
  fi
}
# Stops a service as a service manager does (SIGTERM), within 10 s.
stop_service() {
  kill -TERM "$1" 2>/dev/null || true
  wait_for_exit "$1" 10
}

# An emulator on a fresh pseudo-terminal, mapped to the COM port: $dev and $emu_pid.
start_emulator() {
  local name=$1
  shift
  start_service "$name" "$emu" "$@"
  dev=$first emu_pid=$service_pid
  ln -sfn "$dev" "$link"
}
# Ends the emulator (its flash dump is written then).
stop_emulator() { stop_service "$emu_pid"; }

win() { timeout 120 "$wine" "$exe" "$@"; }
lin() { timeout 120 "$tool" "$@"; }
# A path as the Windows program names it (Wine's drive Z: is the root of the file system).
winpath() { echo "Z:${1//\//\\}"; }

echo "--- the banner names the system"
lin >"$work/banner.lin"
win >"$work/banner.win"
if [ "$(sed 's/Platform: Windows /Platform: Linux /' "$work/banner.win")" = "$(cat "$work/banner.lin")" ] &&
   grep -q '^\*\*\* Platform: Windows ' "$work/banner.win"; then
  pass banner
else
  fail banner
  differ "$work/banner.lin" "$work/banner.win"
fi

echo "--- info on $com: the same bytes as on Linux"
start_emulator info
win info -d "$com" >"$work/info.win" 2>"$work/info.win.err" && win_status=0 || win_status=$?
lin info -d "$dev" >"$work/info.lin" 2>"$work/info.lin.err" && lin_status=0 || lin_status=$?
if [ "$win_status" = 0 ] && [ "$lin_status" = 0 ] && cmp -s "$work/info.lin" "$work/info.win" &&
   [ ! -s "$work/info.win.err" ]; then
  pass info
else
  fail "info (status $win_status, Linux $lin_status)"
  cat "$work/info.win.err"
  differ "$work/info.lin" "$work/info.win"
fi
stop_emulator

echo "--- a port that does not exist: the same report as on Linux"
# The records' times and the devices' names differ; the rest must not.
report() { sed -e 's/^\([A-Z]* *\)\[[^]]*\]/\1[time]/' -e "s|$2|PORT|g" "$1"; }
win info -d COM99 >"$work/missing.win" 2>"$work/missing.win.err" && win_status=0 || win_status=$?
lin info -d /dev/ttyKVO99 >"$work/missing.lin" 2>"$work/missing.lin.err" && lin_status=0 || lin_status=$?
if [ "$win_status" != 0 ] && [ "$win_status" = "$lin_status" ] && cmp -s "$work/missing.lin" "$work/missing.win" &&
   [ "$(report "$work/missing.win.err" COM99)" = "$(report "$work/missing.lin.err" /dev/ttyKVO99)" ]; then
  pass "missing port (status $win_status)"
else
  fail "missing port (status $win_status, Linux $lin_status)"
  diff <(report "$work/missing.lin.err" /dev/ttyKVO99) <(report "$work/missing.win.err" COM99) || true
fi

# Wine has no USB serial devices: its ports (the prefix's mapped ones, from the registry's
# SERIALCOMM map) come without USB data.
echo "--- ports: the listing of this machine"
win ports >"$work/ports.win" 2>"$work/ports.win.err" && win_status=0 || win_status=$?
if [ "$win_status" = 0 ] && [ ! -s "$work/ports.win.err" ] &&
   ! grep -Pqv '^COM[0-9]+\t0000:0000\t-\t$' "$work/ports.win"; then
  pass "ports ($(cut -f1 "$work/ports.win" | tr '\n' ' '))"
else
  fail "ports (status $win_status)"
  cat "$work/ports.win" "$work/ports.win.err"
fi

echo "--- update of an image: the adapter's flash holds it"
image=$work/image.pkkvo
cp fuzz/corpus/package_decoder_fuzz/enveloped_plain.pkkvo "$image"
start_emulator update --flash-dump "$work/flash.bin"
win update -d "$com" "$(winpath "$image")" >"$work/update.win" 2>"$work/update.win.err" && win_status=0 || win_status=$?
stop_emulator
# The dump: "address=0x... length=N" on a line, then the N bytes written.
length=$(head -n1 "$work/flash.bin" | sed -n 's/^address=0x[0-9A-Fa-f]* length=\([0-9]*\)$/\1/p')
header=$(head -n1 "$work/flash.bin" | wc -c)
if [ "$win_status" = 0 ] && lines "$work/update.win" | grep -Eq '^UPDATE +\.+ +OK$' &&
   lines "$work/update.win" | tail -n1 | grep -Eq '^Close port +\.+ +OK$' &&
   [ "$length" = "$(stat -c %s "$image")" ] && tail -c +"$((header + 1))" "$work/flash.bin" | cmp -s - "$image"; then
  pass update
else
  fail "update (status $win_status, flash length ${length:-none})"
  cat "$work/update.win.err"
  lines "$work/update.win" | tail -n3
fi

echo "--- uart: the adapter moves to 921600 bit/s, and so does the line"
start_emulator uart-lin
lin uart -d "$dev" 921600 >"$work/uart.lin" 2>&1 || true
stop_emulator
start_emulator uart
win uart -d "$com" 921600 >"$work/uart.win" 2>"$work/uart.win.err" && win_status=0 || win_status=$?
win info -d "$com" -b 921600 >"$work/uart-info.win" 2>&1 && info_status=0 || info_status=$?
stop_emulator
if [ "$win_status" = 0 ] && cmp -s "$work/uart.lin" "$work/uart.win" && [ "$info_status" = 0 ] &&
   cmp -s "$work/info.lin" "$work/uart-info.win"; then
  pass uart
else
  fail "uart (status $win_status, info at the new speed $info_status)"
  cat "$work/uart.win.err"
  differ "$work/uart.lin" "$work/uart.win"
  differ "$work/info.lin" "$work/uart-info.win"
fi

# The emulator ends the reception reports itself with a report too short to print, which ends
# the modem test as the interrupt does: the whole run is the same bytes as on Linux.
echo "--- radiotest in modem mode, ended by the adapter"
modem=(--sapi-notify rail,rail,unknown,short --sapi-interval-ms 20)
start_emulator modem-lin "${modem[@]}"
lin radiotest -d "$dev" -m MODEM >"$work/modem.lin" 2>&1 && lin_status=0 || lin_status=$?
stop_emulator
start_emulator modem "${modem[@]}"
win radiotest -d "$com" -m MODEM >"$work/modem.win" 2>"$work/modem.win.err" && win_status=0 || win_status=$?
stop_emulator
if [ "$win_status" = "$lin_status" ] && cmp -s "$work/modem.lin" "$work/modem.win" &&
   grep -q '^Radio rx ok: 2$' "$work/modem.win"; then
  pass "radiotest modem (status $win_status)"
else
  fail "radiotest modem (status $win_status, Linux $lin_status)"
  cat "$work/modem.win.err"
  differ "$work/modem.lin" "$work/modem.win"
fi

# Wine turns a SIGINT to the program into the console's Ctrl-C event.
echo "--- radiotest in modem mode, ended by Ctrl-C"
interrupted_run() {  # the command line; output to $out, the status in $status
  "$@" >"$out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  # Waits for the data: the second reception report printed, or the deadline.
  local watch watch_pid
  exec {watch}< <(timeout 30 tail -n +1 -f "$out")
  watch_pid=$!
  if grep -q -m1 '^Radio rx ok: 2$' <&"$watch"; then
    kill -INT "$pid"
    wait_for_exit "$pid" 30
  else
    kill "$pid" 2>/dev/null || true
    status=timeout
  fi
  kill "$watch_pid" 2>/dev/null || true
  exec {watch}<&-
}
start_emulator ctrlc-lin --sapi-interval-ms 50
out=$work/ctrlc.lin interrupted_run "$tool" radiotest -d "$dev" -m MODEM
lin_status=$status
stop_emulator
start_emulator ctrlc --sapi-interval-ms 50
out=$work/ctrlc.win interrupted_run "$wine" "$exe" radiotest -d "$com" -m MODEM
win_status=$status
stop_emulator
if [ "$win_status" = "$lin_status" ] && [ "$(lines "$work/ctrlc.win" | tail -n1)" = "$(lines "$work/ctrlc.lin" | tail -n1)" ]; then
  pass "radiotest Ctrl-C (status $win_status, last line: $(lines "$work/ctrlc.win" | tail -n1 | tr -s ' .'))"
else
  fail "radiotest Ctrl-C (status $win_status, Linux $lin_status)"
  lines "$work/ctrlc.lin" | tail -n3
  lines "$work/ctrlc.win" | tail -n3
fi

echo "--- info through the serial bridge on loopback"
start_emulator remote
# The bridge's secret reaches both tools through the environment, as a script would give it.
(umask 077 && head -c 24 /dev/urandom | base64 | tr -d '+/=' >"$work/token")
start_service bridge "$bridge" --port 0 --device "$dev" --token-file "$work/token" --state-dir "$work/bridge-state"
address=$first
export KVO_BRIDGE_TOKEN
KVO_BRIDGE_TOKEN=$(cat "$work/token")
win info -d "$dev@$address" >"$work/remote.win" 2>"$work/remote.win.err" && win_status=0 || win_status=$?
lin info -d "$dev@$address" >"$work/remote.lin" 2>&1 && lin_status=0 || lin_status=$?
unset KVO_BRIDGE_TOKEN
stop_service "$service_pid"
stop_emulator
if [ "$win_status" = 0 ] && [ "$lin_status" = 0 ] && cmp -s "$work/remote.lin" "$work/remote.win" &&
   cmp -s "$work/info.lin" "$work/remote.win"; then
  pass "remote info ($dev@$address)"
else
  fail "remote info (status $win_status, Linux $lin_status)"
  cat "$work/remote.win.err"
  differ "$work/remote.lin" "$work/remote.win"
fi

if ((failures)); then
  echo "$failures end-to-end check(s) failed under Wine"
  exit 1
fi
echo "every end-to-end check passed under Wine"
