#!/usr/bin/env bash
# Runs the packaged bridge under its systemd unit on a machine whose init system is not systemd (a
# container, a CI runner): a systemd of its own runs as PID 1 of private pid, mount, network, UTS,
# IPC and cgroup namespaces and starts the unit alone (with a drop-in that drops the boot-time
# ordering and sends the bridge's output to a file). Then checks what the unit promises: the bridge
# runs as kvo-serial-bridge in dialout with no capabilities, no new privileges, a system call filter
# and umask 077; its state directory; devices outside its list refused; the tool reading an emulated
# adapter through it, and refused a pseudo-terminal once a session has it as its terminal; a
# restart 5 s after it was killed, none after a usage error; a credential it can read. Needs root, Debian 12's systemd and the packages of scripts/package.sh. Outside its
# namespaces it changes nothing but a cgroup of its own, removed at the end.
#   bash scripts/try-unit.sh
set -uo pipefail
cd "$(dirname "$0")/.."
packages=build-pkg/packages
if [[ -d /run/systemd/system ]]; then
  echo "systemd runs this system: install the package and try the unit with systemctl" >&2
  exit 2
fi
if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]]; then
  cgroup_root=/sys/fs/cgroup
elif [[ $(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null) == cgroup2fs ]]; then
  cgroup_root=/sys/fs/cgroup/unified
else
  echo "no cgroup2 hierarchy under /sys/fs/cgroup" >&2
  exit 2
fi

tmp=$(mktemp -d)
root=$tmp/root
cgroup=$cgroup_root/kvo-try-unit-$$
init_pid=""
cleanup() {
  [[ -n $init_pid ]] && kill -KILL "$init_pid" 2>/dev/null && timeout 10 tail --pid="$init_pid" -f /dev/null
  [[ -d $cgroup ]] && find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

source scripts/lib/checks.sh

for package in kvo-serial-bridge kvo-open-thread kvo-adapter-emu; do
  deb=$(ls "$packages/${package}_"*.deb 2>/dev/null | head -n 1)
  [[ -n $deb ]] || { echo "no $package package in $packages: run scripts/package.sh" >&2; exit 2; }
  dpkg-deb -x "$deb" "$root"
done

# The installed unit, its program under /usr/local/bin of the namespace, and the test's drop-in.
mkdir -p "$tmp/units/kvo-serial-bridge.service.d"
sed 's#^ExecStart=/usr/bin/#ExecStart=/usr/local/bin/#' "$root/usr/lib/systemd/system/kvo-serial-bridge.service" \
  >"$tmp/units/kvo-serial-bridge.service"
cat >"$tmp/units/kvo-serial-bridge.service.d/test.conf" <<'EOF'
[Unit]
DefaultDependencies=no
[Service]
Environment="KVO_BRIDGE_OPTIONS=--port 8765"
StandardOutput=append:/run/kvo-test/bridge.log
StandardError=inherit
EOF
printf '[Unit]\nDefaultDependencies=no\nWants=kvo-serial-bridge.service\n' >"$tmp/units/kvo-test.target"

# PID 1 of the namespaces: its own /run, /var/lib, cgroup tree, unit directory and a user table
# with kvo-serial-bridge in dialout; its console is a file.
cat >"$tmp/init.sh" <<'EOF'
set -e
tmp=$1
mount -t tmpfs tmpfs /run
mount --make-rshared /
mkdir -p /run/kvo-test
(umask 077 && head -c 18 /dev/urandom | base64 | tr '+/' '-_' >/run/kvo-test/secret)
mount -t tmpfs tmpfs /var/lib
mount -t tmpfs tmpfs /var/log
mount -t cgroup2 cgroup2 /sys/fs/cgroup
cp /etc/passwd /etc/group "$tmp/"
echo 'kvo-serial-bridge:x:990:990:kvo serial bridge:/nonexistent:/usr/sbin/nologin' >>"$tmp/passwd"
echo 'kvo-serial-bridge:x:990:' >>"$tmp/group"
sed -i '/^dialout:/{s/$/,kvo-serial-bridge/;s/:,/:/}' "$tmp/group"
mount --bind "$tmp/passwd" /etc/passwd
mount --bind "$tmp/group" /etc/group
mount -t tmpfs tmpfs /etc/systemd/system
cp -r "$tmp/units/." /etc/systemd/system/
mount -t tmpfs tmpfs /usr/local/bin
cp "$tmp/root/usr/bin/kvo_serial_bridge" /usr/local/bin/
: >"$tmp/console"
mount --bind "$tmp/console" /dev/console
export container=kvo-try-unit
exec /lib/systemd/systemd --unit=kvo-test.target --log-target=console
EOF
mkdir "$cgroup"
sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$cgroup" \
  unshare --pid --fork --mount-proc --mount --net --uts --ipc --cgroup --propagation private \
  bash "$tmp/init.sh" "$tmp" </dev/null >"$tmp/init.log" 2>&1 &
unshare_pid=$!
# in_ns COMMAND...: runs COMMAND in the namespaces of the test's systemd.
in_ns() { nsenter -t "$init_pid" -m -p -n -u -i "$@"; }
deadline=$((SECONDS + 20))
until [[ -n $init_pid ]] && in_ns systemctl is-active -q kvo-serial-bridge 2>/dev/null; do
  init_pid=$(ps -o pid= --ppid "$unshare_pid" | tr -d ' ')
  ((SECONDS < deadline)) || break
  sleep 0.2
done
if ! [[ -n $init_pid ]] || ! in_ns systemctl is-active -q kvo-serial-bridge; then
  fail "the unit did not become active within 20 s"
  cat "$tmp/init.log" "$tmp/console" >&2
  [[ -n $init_pid ]] && in_ns systemctl status --no-pager kvo-serial-bridge >&2
  exit 1
fi
# bridge_pid: the bridge's process as this host numbers it.
bridge_pid() {
  local pid
  for pid in $(ps -o pid= --ppid "$init_pid"); do
    [[ $(readlink "/proc/$pid/exe") == */kvo_serial_bridge ]] && echo "$pid" && return 0
  done
  return 1
}
# wait_bridge: until the unit is active with a bridge that printed its address (10 s at most).
wait_bridge() {
  local deadline=$((SECONDS + 10))
  until in_ns systemctl is-active -q kvo-serial-bridge && bridge_pid >/dev/null &&
    in_ns grep -q '^127.0.0.1:8765$' /run/kvo-test/bridge.log; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
# restart_with NAME TEXT: the unit restarted with one more drop-in, read after the test's own.
restart_with() {
  in_ns sh -c 'printf "%s\n" "$2" >"/etc/systemd/system/kvo-serial-bridge.service.d/zz-$1.conf" &&
    : >/run/kvo-test/bridge.log && systemctl daemon-reload && systemctl restart kvo-serial-bridge' sh "$1" "$2"
  wait_bridge || fail "the bridge did not come back after the drop-in $1"
}
wait_bridge || fail "the bridge printed no address"

# --- what the bridge runs with ------------------------------------------------------------------
pid=$(bridge_pid)
groups=$(printf '%s\n' "$(getent group dialout | cut -d: -f3)" 990 | sort -n | paste -sd' ')
expect "the bridge's credentials" "Umask: 0077
Uid: 990
Gid: 990
Groups: $groups
CapEff: 0000000000000000
CapBnd: 0000000000000000
NoNewPrivs: 1
Seccomp: 2" "$(awk '/^(Uid|Gid):/ { print $1, $2 } /^(Groups|CapEff|CapBnd|NoNewPrivs|Seccomp|Umask):/ { $1 = $1; print }' \
  "/proc/$pid/status")"
expect "the state directory" "755 kvo-serial-bridge" "$(in_ns stat -c '%a %U' /var/lib/kvo-serial-bridge)"
if in_ns test -e /var/lib/kvo-serial-bridge/token; then
  expect "the token the bridge made" "640 kvo-serial-bridge dialout" \
    "$(in_ns stat -c '%a %U %G' /var/lib/kvo-serial-bridge/token)"
fi
# A shell in the unit's cgroup opens what the device list allows, and nothing else.
expect "devices from within the unit's cgroup" "/dev/null: opened
/dev/urandom: opened
/dev/ptmx: opened
/dev/fuse: refused
/dev/kmsg: refused
/dev/rtc0: refused" "$(in_ns sh -c 'echo $$ >/sys/fs/cgroup/system.slice/kvo-serial-bridge.service/cgroup.procs
  for device in /dev/null /dev/urandom /dev/ptmx /dev/fuse /dev/kmsg /dev/rtc0; do
    if (exec 3<"$device") 2>/dev/null; then echo "$device: opened"; else echo "$device: refused"; fi
  done')"

# --- serving -------------------------------------------------------------------------------------
# The emulator's pseudo-terminal, given to the bridge's user as a serial device of dialout would be.
in_ns sh -c 'setsid "$1" </dev/null >/run/kvo-test/emulator.log 2>&1 &' sh "$root/usr/bin/kvo_adapter_emu"
deadline=$((SECONDS + 10))
until pty=$(in_ns head -n 1 /run/kvo-test/emulator.log 2>/dev/null) && [[ $pty == /dev/pts/* ]]; do
  ((SECONDS < deadline)) || break
  sleep 0.2
done
if [[ $pty != /dev/pts/* ]]; then
  fail "the emulator printed no device within 10 s"
else
  in_ns chown kvo-serial-bridge "$pty"
  restart_with device "[Service]
Environment=\"KVO_BRIDGE_OPTIONS=--port 8765 --device $pty\""
  in_ns timeout 30 "$root/usr/bin/kvo_open_thread" info -d "$pty@127.0.0.1:8765" >"$tmp/report" 2>&1
  expect "info through the bridge: exit status" 0 "$?"
  expect "info through the bridge: application version" $'\t\tAPP VERSION: \t\t01.02.03.04' \
    "$(grep -a -F 'APP VERSION:' "$tmp/report")" || cat -v "$tmp/report" >&2
fi

# --- a session's terminal ------------------------------------------------------------------------
# The same pseudo-terminal as the controlling terminal of a session of root's (as a login's on a
# serial console would be), still open to the bridge's user: the bridge must see that session's
# process under the unit's settings, and refuse the device.
if [[ $pty == /dev/pts/* ]]; then
  # A session leader without a terminal takes the first one it opens: "PID TTY" once it has.
  session_script='exec 3<>"$1" && echo "$$ $(ps -o tty= -p $$)" >/run/kvo-test/session && exec sleep 600'
  in_ns sh -c 'setsid sh -c "$1" sh "$2" </dev/null >/dev/null 2>&1 &' sh "$session_script" "$pty"
  deadline=$((SECONDS + 10))
  session=()
  until read -r -a session < <(in_ns cat /run/kvo-test/session 2>/dev/null) && ((${#session[@]} == 2)); do
    ((SECONDS < deadline)) || break
    sleep 0.2
  done
  if [[ /dev/${session[1]:-none} != "$pty" ]]; then
    fail "no session took $pty as its controlling terminal within 10 s (it has ${session[1]:-none})"
  else
    in_ns timeout 30 "$root/usr/bin/kvo_open_thread" info -d "$pty@127.0.0.1:8765" -dbgf '%(levelname)s %(message)s' \
      >"$tmp/report" 2>&1
    expect "info on a session's terminal: exit status" 255 "$?"
    reason="ERROR Cannot open $pty@127.0.0.1:8765: refused by the bridge: a terminal in use by a session"
    expect "info on a session's terminal: the bridge's reason" "$reason; close the program that holds it" \
      "$(grep -a -F 'ERROR Cannot open' "$tmp/report")" || cat -v "$tmp/report" >&2
  fi
  [[ -n ${session[0]:-} ]] && in_ns kill -KILL "${session[0]}"
fi

# --- restart ------------------------------------------------------------------------------------
pid=$(bridge_pid)
kill -KILL "$pid"
killed_at=$SECONDS
until new_pid=$(bridge_pid) && [[ $new_pid != "$pid" ]]; do
  ((SECONDS - killed_at < 15)) || break
  sleep 0.1
done
if [[ -z $new_pid || $new_pid == "$pid" ]]; then
  fail "the bridge was not restarted within 15 s of SIGKILL"
elif ((SECONDS - killed_at < 4)); then
  fail "the bridge was restarted $((SECONDS - killed_at)) s after SIGKILL, before RestartSec=5s"
fi
wait_bridge || fail "the restarted bridge printed no address"

# --- a credential --------------------------------------------------------------------------------
restart_with credential "[Service]
LoadCredential=token:/run/kvo-test/secret"
pid=$(bridge_pid)
expect "the credential, read as the bridge's user in its mount namespace" "$(in_ns cat /run/kvo-test/secret)" \
  "$(nsenter -t "$pid" -m --setuid 990 --setgid 990 sh -c 'cat "$1/token"' sh \
    "$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^CREDENTIALS_DIRECTORY=//p')" 2>&1)"

# --- a usage error is not retried ---------------------------------------------------------------
in_ns sh -c 'printf "[Service]\nEnvironment=\"KVO_BRIDGE_OPTIONS=--no-such-option\"\n" \
    >/etc/systemd/system/kvo-serial-bridge.service.d/zz-usage.conf &&
  systemctl daemon-reload && systemctl restart kvo-serial-bridge'
deadline=$((SECONDS + 8))  # past RestartSec=
state=""
while ((SECONDS < deadline)); do
  state=$(in_ns systemctl show -p ActiveState -p NRestarts kvo-serial-bridge | sort | paste -sd' ')
  [[ $state != "ActiveState=failed NRestarts=0" ]] && break
  sleep 0.5
done
expect "a usage error, 8 s later" "ActiveState=failed NRestarts=0" "$state"

if ((failures)); then
  in_ns cat /run/kvo-test/bridge.log >&2
  echo "try-unit: $failures failure(s)" >&2
  exit 1
fi
echo "try-unit: the bridge ran and served under its unit"
