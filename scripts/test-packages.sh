#!/usr/bin/env bash
# Tests the Debian packages as they are shipped: builds them (scripts/package.sh, which also runs
# lintian), checks their names, fields and contents, unpacks them into a temporary root and runs
# from there the tool against the emulator, the Ansible collection (ansible-doc, a playbook syntax
# check), the man pages, the systemd unit, the bridge's postinst (with a stand-in adduser) and the
# bash completion. Installs nothing on this machine.
#   bash scripts/test-packages.sh [--no-build]   (--no-build: test build-pkg/packages as they are)
set -uo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} != --no-build ]]; then
  bash scripts/package.sh || exit 1
fi

version=$(sed -n 's/^project(kvo_open_thread VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
packages=${KVO_PACKAGE_BUILD:-build-pkg}/packages
tmp=$(mktemp -d)
root=$tmp/root
emu_pid=""
cleanup() {
  [[ -n $emu_pid ]] && kill -TERM "$emu_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

source scripts/lib/checks.sh

# --- names, fields, contents ---------------------------------------------------------------------
declare -A files=(
  [kvo-open-thread]="usr/bin/kvo_open_thread
usr/share/bash-completion/completions/kvo_open_thread
usr/share/doc/kvo-open-thread/changelog.gz
usr/share/doc/kvo-open-thread/copyright
usr/share/lintian/overrides/kvo-open-thread
usr/share/man/man1/kvo_open_thread.1.gz"
  [kvo-serial-bridge]="usr/bin/kvo_serial_bridge
usr/lib/modules-load.d/kvo-serial-bridge.conf
usr/lib/systemd/system/kvo-serial-bridge.service
usr/share/doc/kvo-serial-bridge/changelog.gz
usr/share/doc/kvo-serial-bridge/copyright
usr/share/lintian/overrides/kvo-serial-bridge
usr/share/man/man1/kvo_serial_bridge.1.gz"
  [kvo-adapter-emu]="usr/bin/kvo_adapter_emu
usr/share/doc/kvo-adapter-emu/changelog.gz
usr/share/doc/kvo-adapter-emu/copyright
usr/share/man/man1/kvo_adapter_emu.1.gz"
)
# The collection's files: those of ansible/ but its tests and galaxy.yml (which ansible-galaxy turns
# into MANIFEST.json), and the two files ansible-galaxy adds.
collection=usr/share/ansible/collections/ansible_collections/kvo/rcp
files[kvo-ansible]="$(cd ansible && git ls-files -- . ':!tests' ':!galaxy.yml' | sed "s#^#$collection/#"
  printf '%s\n' "$collection/FILES.json" "$collection/MANIFEST.json" usr/share/doc/kvo-ansible/changelog.gz \
    usr/share/doc/kvo-ansible/copyright usr/share/lintian/overrides/kvo-ansible)"
files[kvo-ansible]=$(sort <<<"${files[kvo-ansible]}")
declare -A package_arch=([kvo-ansible]=all)
expect "package files" "$(printf '%s\n' kvo-adapter-emu kvo-ansible kvo-open-thread kvo-serial-bridge |
  while read -r p; do echo "${p}_${version}_${package_arch[$p]:-$arch}.deb"; done)" \
  "$(cd "$packages" && ls -1 -- *.deb)"
mkdir -p "$root"
for package in "${!files[@]}"; do
  deb=$packages/${package}_${version}_${package_arch[$package]:-$arch}.deb
  [[ -f $deb ]] || { fail "$deb is missing"; continue; }
  expect "$package: files" "${files[$package]}" \
    "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort)"
  expect "$package: package and version" "$package $version" "$(dpkg-deb -f "$deb" Package Version | cut -d' ' -f2 | paste -sd' ')"
  # dpkg-shlibdeps found the libraries the program links.
  depends=$(dpkg-deb -f "$deb" Depends)
  if [[ $package == kvo-ansible ]]; then
    expect "kvo-ansible: Depends" "kvo-open-thread (= $version), ansible-core" "$depends"
  else
    [[ $depends == *"libc6 (>= "*libserialport0* ]] || fail "$package: Depends lacks the shared libraries: $depends"
  fi
  for field in Maintainer Section Description; do
    [[ -n $(dpkg-deb -f "$deb" "$field") ]] || fail "$package: no $field"
  done
  dpkg-deb -x "$deb" "$root"
  mkdir -p "$tmp/control/$package"
  dpkg-deb -e "$deb" "$tmp/control/$package"
done
[[ $(dpkg-deb -f "$packages/kvo-serial-bridge_${version}_$arch.deb" Depends) == adduser,* ]] ||
  fail "kvo-serial-bridge does not depend on adduser, which its postinst runs"

# --- the programs --------------------------------------------------------------------------------
for program in kvo_open_thread kvo_serial_bridge kvo_adapter_emu; do
  expect "$program --version" "$program $version" "$("$root/usr/bin/$program" --version 2>&1)"
done

# The emulator's standard input is a pipe from this script, so it ends with the script at the
# latest; its first line is the pseudo-terminal, read with a deadline.
# The report shows the application version the emulator was given, byte by byte in decimal.
coproc EMU { exec "$root/usr/bin/kvo_adapter_emu" --link "$tmp/adapter" --sdk-version 0x0A0B0C0D; }
emu_pid=$EMU_PID
if ! read -t 10 -r pty <&"${EMU[0]}"; then
  fail "the emulator printed no device within 10 s"
else
  [[ $pty == /dev/pts/* ]] || fail "the emulator's first line is no pseudo-terminal: $pty"
  for device in "$pty" "$tmp/adapter"; do
    report=$(timeout 30 "$root/usr/bin/kvo_open_thread" info -d "$device" 2>&1)
    status=$?
    expect "info -d $device: exit status" 0 "$status"
    expect "info -d $device: application version" $'\t\tAPP VERSION: \t\t10.11.12.13' \
      "$(grep -F 'APP VERSION:' <<<"$report")" || printf '%s\n' "$report" >&2
  done
fi
kill -TERM "$emu_pid"
timeout 10 tail --pid="$emu_pid" -f /dev/null || fail "the emulator did not stop within 10 s of SIGTERM"
wait "$emu_pid"
expect "emulator exit status after SIGTERM" 0 "$?"
emu_pid=""

# --- the Ansible collection ----------------------------------------------------------------------
# Found where the package puts it, by ansible-doc and by ansible-playbook (a syntax check of the
# rolling upgrade, run by its collection name).
if command -v ansible-doc >/dev/null; then
  export ANSIBLE_COLLECTIONS_PATH=$root/usr/share/ansible/collections
  for module in adapter_info adapter_firmware adapter_uart; do
    ansible-doc "kvo.rcp.$module" 2>&1 | grep -q '^OPTIONS' || fail "ansible-doc kvo.rcp.$module shows no options"
  done
  ansible-playbook --syntax-check -i localhost, kvo.rcp.rolling_upgrade >"$tmp/syntax.log" 2>&1 ||
    { fail "ansible-playbook --syntax-check kvo.rcp.rolling_upgrade"; cat "$tmp/syntax.log" >&2; }
  unset ANSIBLE_COLLECTIONS_PATH
else
  fail "ansible-core is not installed: the collection cannot be tried"
fi

# --- man pages -----------------------------------------------------------------------------------
# As lintian reads them: no warning of man or groff; then the sections a reader looks for.
declare -A name_lines=(
  [kvo_open_thread]="kvo_open_thread - service tool for radio co-processor adapters"
  [kvo_serial_bridge]="kvo_serial_bridge - serve this host's serial devices to kvo_open_thread over WebSocket"
  [kvo_adapter_emu]="kvo_adapter_emu - emulate a radio co-processor adapter on a pseudo-terminal"
)
common_sections="NAME SYNOPSIS DESCRIPTION OPTIONS PORT NAMES EXIT STATUS FILES EXAMPLES SEE ALSO"
for program in "${!name_lines[@]}"; do
  page=$root/usr/share/man/man1/$program.1.gz
  warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  expect "man $program: warnings" "" "$warnings"
  text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
  expect "man $program: NAME" "${name_lines[$program]}" "$(sed -n '/^NAME$/{n;s/^ *//;p}' <<<"$text")"
  sections=$common_sections
  [[ $program == kvo_open_thread ]] && sections=${sections/OPTIONS/OPTIONS COMMANDS}
  [[ $program != kvo_adapter_emu ]] && sections=${sections/FILES/ENVIRONMENT FILES}
  expect "man $program: sections" "$sections" "$(grep -E '^[A-Z][A-Z ]+$' <<<"$text" | paste -sd' ')"
done
# Every sub-command of the tool has its options in the page.
commands=$("$root/usr/bin/kvo_open_thread" -h | sed -n 's/^  {\(.*\)}$/\1/p' | tr ',' '\n')
expect "man kvo_open_thread: a sub-section per sub-command" "$(sed 's/^/kvo_open_thread /; s/$/:/' <<<"$commands")" \
  "$(MANWIDTH=200 man -l "$root/usr/share/man/man1/kvo_open_thread.1.gz" 2>/dev/null | col -b |
    sed -n 's/^   \(kvo_open_thread [a-z]*:\)$/\1/p')"

# --- the bridge's unit and user ------------------------------------------------------------------
unit=$root/usr/lib/systemd/system/kvo-serial-bridge.service
expect "unit: user and groups" $'User=kvo-serial-bridge\nGroup=kvo-serial-bridge\nSupplementaryGroups=dialout' \
  "$(grep -E '^(User|Group|SupplementaryGroups|DynamicUser)=' "$unit")"
expect "unit: program" 'ExecStart=/usr/bin/kvo_serial_bridge $KVO_BRIDGE_OPTIONS' "$(grep '^ExecStart=' "$unit")"
if command -v systemd-analyze >/dev/null; then
  # The unit as it is, but for where its program and man page lie in the unpacked root.
  mkdir -p "$tmp/unit"
  sed "s#=/usr/bin/#=$root/usr/bin/#" "$unit" >"$tmp/unit/kvo-serial-bridge.service"
  verify=$(MANPATH=$root/usr/share/man systemd-analyze verify "$tmp/unit/kvo-serial-bridge.service" 2>&1) ||
    fail "systemd-analyze verify: $verify"
  # What the unit allows the bridge, as systemd rates it: at most 2.0 of 10.
  security=$(cd "$tmp/unit" && systemd-analyze security --offline=yes --no-pager ./kvo-serial-bridge.service 2>&1)
  exposure=$(sed -n 's/.*Overall exposure level for kvo-serial-bridge.service: \([0-9][0-9.]*\) .*/\1/p' <<<"$security")
  if [[ -z $exposure ]]; then
    fail "systemd-analyze security printed no exposure level: $security"
  elif ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
    fail "unit: exposure $exposure is above 2.0:"
    grep '✗' <<<"$security" | sed 's/^/    /' >&2
  else
    echo "unit: exposure $exposure"
  fi
fi
# The unit's UMask=0077 takes every permission from group and others when the bridge makes a
# file: the bridge sets the modes of its token and TLS pair itself (token 640 in group dialout, which
# its user belongs to; certificate 644; key 600). Checked once the bridge makes them.
bridge_help=$("$root/usr/bin/kvo_serial_bridge" --help 2>&1)
if [[ $bridge_help == *--state-dir* ]]; then
  bridge_options=(--port 0 --state-dir "$tmp/state")
  expected_modes="token 640"
  if [[ $bridge_help == *--tls* ]]; then
    bridge_options+=(--tls)
    expected_modes+=$'\ntls-cert.pem 644\ntls-key.pem 600'
  fi
  coproc BRIDGE { umask 077 && exec env -u CREDENTIALS_DIRECTORY "$root/usr/bin/kvo_serial_bridge" "${bridge_options[@]}" 2>&1; }
  bridge_pid=$BRIDGE_PID
  if read -t 10 -r _ <&"${BRIDGE[0]}"; then
    expect "bridge under umask 077: modes of its files" "$expected_modes" \
      "$(cd "$tmp/state" && stat -c '%n %a' token tls-cert.pem tls-key.pem 2>/dev/null | head -n "$(wc -l <<<"$expected_modes")")"
    if getent group dialout >/dev/null; then
      expect "bridge under umask 077: group of its token" dialout "$(stat -c %G "$tmp/state/token")"
    fi
  else
    fail "the bridge printed no address within 10 s under umask 077"
  fi
  kill -TERM "$bridge_pid" 2>/dev/null
  wait "$bridge_pid" 2>/dev/null
else
  echo "bridge: no --state-dir yet, the modes of the files it makes under the unit's umask are not checked"
fi
# The maintainer scripts, each in a mount namespace of its own where /run and /var/lib are empty
# (with /run/systemd/system made when the case has systemd running the system), with stand-ins for
# adduser, systemctl, deb-systemd-invoke and systemd-modules-load that record their arguments, one
# line per call.
mkdir -p "$tmp/fake-sbin"
for stand_in in adduser systemctl deb-systemd-invoke systemd-modules-load; do
  printf '#!/bin/sh\nprintf "%%s|" %s "$@" >>"%s"\necho >>"%s"\n' "$stand_in" "$tmp/calls.log" "$tmp/calls.log" \
    >"$tmp/fake-sbin/$stand_in"
  chmod +x "$tmp/fake-sbin/$stand_in"
done
# maintainer_script SYSTEMD "SCRIPT ARGS..." EXPECTED: the calls the script made, then whether the
# bridge's state directory is still there, are EXPECTED. SYSTEMD: yes when systemd runs the system.
maintainer_script() {
  local systemd=$1 invocation=$2 expected=$3
  : >"$tmp/calls.log"
  # shellcheck disable=SC2086 # the invocation is split into the script and its arguments
  unshare --mount sh -ec '
    fake=$1 systemd=$2 log=$3
    shift 3
    mount -t tmpfs tmpfs /run
    mount -t tmpfs tmpfs /var/lib
    [ "$systemd" = yes ] && mkdir -p /run/systemd/system
    [ -e /lib/systemd/systemd-modules-load ] && mount --bind "$fake/systemd-modules-load" /lib/systemd/systemd-modules-load
    mkdir -p /var/lib/kvo-serial-bridge
    touch /var/lib/kvo-serial-bridge/token
    PATH=$fake:$PATH sh "$@"
    if [ -e /var/lib/kvo-serial-bridge/token ]; then echo "state dir: kept"; else echo "state dir: removed"; fi >>"$log"
  ' sh "$tmp/fake-sbin" "$systemd" "$tmp/calls.log" "$tmp/control/kvo-serial-bridge/"$invocation ||
    echo "failed" >>"$tmp/calls.log"
  expect "$invocation (systemd running: $systemd)" "$expected" "$(cat "$tmp/calls.log")"
}
if ! unshare --mount true 2>/dev/null; then
  fail "unshare --mount is refused (run as root): the maintainer scripts were not run"
else
  make_user="adduser|--quiet|--system|--group|--no-create-home|--home|/nonexistent|--gecos|kvo serial bridge|kvo-serial-bridge|
adduser|--quiet|kvo-serial-bridge|dialout|"
  reload="systemctl|--system|daemon-reload|"
  load_drivers="systemd-modules-load|/usr/lib/modules-load.d/kvo-serial-bridge.conf|"
  restart="deb-systemd-invoke|try-restart|kvo-serial-bridge.service|"
  kept="state dir: kept"
  # A first install starts nothing; an upgrade restarts a bridge that runs.
  maintainer_script yes "postinst configure" "$make_user"$'\n'"$reload"$'\n'"$load_drivers"$'\n'"$kept"
  maintainer_script yes "postinst configure 0.9.0" \
    "$make_user"$'\n'"$reload"$'\n'"$load_drivers"$'\n'"$restart"$'\n'"$kept"
  maintainer_script yes "postinst abort-upgrade 0.9.0" "$reload"$'\n'"$restart"$'\n'"$kept"
  maintainer_script no "postinst configure 0.9.0" "$make_user"$'\n'"$kept"
  maintainer_script yes "prerm remove" "deb-systemd-invoke|stop|kvo-serial-bridge.service|"$'\n'"$kept"
  maintainer_script yes "prerm upgrade 1.0.0" "$kept"
  maintainer_script yes "postrm remove" "$reload"$'\n'"$kept"
  # A purge removes the secret and the TLS pair the bridge made.
  maintainer_script no "postrm purge" "state dir: removed"
fi
for script in postinst prerm postrm; do
  sh -n "$tmp/control/kvo-serial-bridge/$script" || fail "$script: syntax"
done

# --- bash completion -----------------------------------------------------------------------------
# A stand-in kvo_open_thread first on PATH: `ports` prints KVO_FAKE_PORTS and exits with
# KVO_FAKE_STATUS (or hangs when that is "hang"); everything else (ports -h too) is the packaged
# program.
mkdir -p "$tmp/bin"
cat >"$tmp/bin/kvo_open_thread" <<EOF
#!/bin/sh
if [ "\$*" = ports ]; then
  [ "\$KVO_FAKE_STATUS" = hang ] && exec sleep 60
  printf '%s' "\$KVO_FAKE_PORTS"
  exit "\${KVO_FAKE_STATUS:-0}"
fi
exec "$root/usr/bin/kvo_open_thread" "\$@"
EOF
chmod +x "$tmp/bin/kvo_open_thread"
touch "$tmp/app.bin" "$tmp/app.gbl"

completion_output=$(
  PATH=$tmp/bin:$PATH XDG_DATA_DIRS=$root/usr/share PS1="" PS2="" \
    timeout 60 bash --norc --noprofile -i 2>"$tmp/completion.err" <<EOF
source /usr/share/bash-completion/bash_completion
# The packaged file, found where bash-completion looks for it.
__load_completion kvo_open_thread || echo "no completion for kvo_open_thread under $root/usr/share"
complete -p kvo_open_thread
# comp LINE: the completions of LINE with the cursor at its end, sorted, on one line.
comp() {
  COMP_LINE=\$1 COMP_POINT=\${#1}
  read -ra COMP_WORDS <<<"\$1"
  [[ \$1 == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=\$((\${#COMP_WORDS[@]} - 1)) COMPREPLY=()
  _kvo_open_thread
  printf '%s\n' "\${COMPREPLY[@]}" | sort | paste -sd' '
}
export KVO_FAKE_PORTS=\$'$tmp/adapter\t0000:0000\t-\t\n/dev/pts/7\t----:----\t(none)\t\n/dev/ttyUSB7\t10c4:ea60\t0123ABCD\tKavora adapter\n'
comp "kvo_open_thread up"
comp "kvo_open_thread "
comp "kvo_open_thread --"
comp "kvo_open_thread ports --h"
comp "kvo_open_thread info --d"
comp "kvo_open_thread info -dbg "
comp "kvo_open_thread update app.bin --debug W"
comp "kvo_open_thread radiotest -m "
comp "kvo_open_thread radiotest -fr BLE_C"
comp "kvo_open_thread info -b 4"
comp "kvo_open_thread uart 9"
comp "kvo_open_thread info -d $tmp/"
comp "kvo_open_thread info -d /dev/p"
comp "kvo_open_thread info -d /dev/tty"
comp "kvo_open_thread info -d uuid:"
comp "kvo_open_thread info -c 1"
cd "$tmp"
comp "kvo_open_thread update -d /dev/pts/7 app."
comp "kvo_open_thread se -dbgo app.g"
KVO_FAKE_STATUS=1 comp "kvo_open_thread info -d /dev/tty" | tr ' ' '\n' | grep -c -x -e /dev/pts/7 -e /dev/ttyUSB7
compgen -G '/dev/tty*' | sort | paste -sd' ' >"$tmp/ttys"
KVO_FAKE_STATUS=1 comp "kvo_open_thread info -d /dev/tty" | cmp -s - "$tmp/ttys" && echo "failed listing: /dev/tty*"
start=\$SECONDS
KVO_FAKE_STATUS=hang comp "kvo_open_thread info -d /dev/tty" >/dev/null
echo "hanging listing: \$((SECONDS - start < 5)) (1: given up within 5 s)"
EOF
)
# The sub-commands offered are the program's own, as its help lists them.
expect "completion" "complete -F _kvo_open_thread kvo_open_thread
update
$(sort <<<"$commands" | paste -sd' ')
--help --version
--help --host
--debug --debug_filename --debug_format --device
CRITICAL DEBUG ERROR FATAL INFO NOTSET WARN WARNING
WARN WARNING
B10 CARRIER MODEM PKG PN9
BLE_CODED_125KBPS BLE_CODED_500KBPS
460800
921600 9600
$tmp/adapter
/dev/pts/7
/dev/ttyUSB7
0123ABCD

app.bin app.gbl
app.gbl
0
failed listing: /dev/tty*
hanging listing: 1 (1: given up within 5 s)" "$completion_output" || cat "$tmp/completion.err" >&2

if ((failures)); then
  echo "package test: $failures failure(s)" >&2
  exit 1
fi
echo "package test: the four packages passed"
