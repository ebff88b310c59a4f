#!/usr/bin/env bash
# The Windows installer under Wine's msiexec, in a Wine prefix of its own:
#   win_msi.sh <kv_hl7socket.exe> <wine prefix> <samples>
#
# The MSI is packed from the cross build's program (scripts/package_msi.sh),
# installed with "msiexec /i /qn": the program lies under Program Files, the
# service is registered under its own account with its description and
# event-log source, and its data folder is made. Given settings and a port,
# the service starts and acknowledges a message sent from Linux with
# mllp_send. A repair (REINSTALL=ALL) leaves it registered and running
# again, set to start with the system now that its settings exist.
# "msiexec /x /qn" then leaves no service, no event-log source and
# no program, but the data folder. Installed again with
# SERVICEACCOUNT=LocalSystem, the service runs as the system, and goes again.
set -uo pipefail

exe="$(realpath "$1")" prefix="$(realpath -m "$2")" samples="$(realpath "$3")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$here/../.."

export WINEPREFIX="$prefix"
# shellcheck source=scripts/wine_env.sh
. "$root/scripts/wine_env.sh"

work="$(mktemp -d)"
cleanup() {
  "$wineserver" -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
wait_for() {
  local limit=$(($1 * 5))
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}
accepting() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# reg_value <key below HKLM> <value>: the value's data, empty when none.
reg_value() {
  "$wine" reg query "HKLM\\$1" /v "$2" </dev/null 2>/dev/null |
    tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
service_key='SYSTEM\CurrentControlSet\Services\kv_hl7socket'
source_key='SYSTEM\CurrentControlSet\Services\EventLog\Application\kv_hl7socket'
registered() { [ -n "$(reg_value "$service_key" ImagePath)" ]; }
msi() { "$wine" msiexec "$@" /qn </dev/null >"$work/msiexec.out" 2>&1; }

# The package, from the build's program: no second compile.
mkdir -p "$work/build/src/kv_hl7socket"
cp "$exe" "$work/build/src/kv_hl7socket/kv_hl7socket.exe"
if ! "$root/scripts/package_msi.sh" "$work/build" "$work/kv.msi" \
  >"$work/package.out" 2>&1; then
  cat "$work/package.out" >&2
  exit 1
fi

# A prefix of its own: an installed service starts with every new Wine
# session of its prefix. The session stays up for the whole test.
"$wineserver" -k >/dev/null 2>&1
mkdir -p "$prefix"
wine_init_prefix
"$wineserver" -p >/dev/null 2>&1
"$wine" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
msi_path="Z:$(echo "$work/kv.msi" | tr / '\\')"
program_dir="$prefix/drive_c/Program Files/Kelvora HL7"
program() { "$wine" "$program_dir/kv_hl7socket.exe" "$@" </dev/null; }

# Whatever an earlier run left (the data folder outlives the package).
msi /x "$msi_path"
rm -rf "$program_dir/mllp"

# --- install, run, uninstall ------------------------------------------------
msi /i "$msi_path" || fail "msiexec /i: exit $?: $(cat "$work/msiexec.out")"
[ -f "$program_dir/kv_hl7socket.exe" ] || fail "no program under Program Files"
registered || fail "no service registered"
account="$(reg_value "$service_key" ObjectName)"
[ "$account" = 'NT SERVICE\kv_hl7socket' ] ||
  fail "service account: '$account'"
image="$(reg_value "$service_key" ImagePath)"
[ "$image" = '"C:\Program Files\Kelvora HL7\kv_hl7socket.exe"' ] ||
  fail "service program: '$image'"
[ -n "$(reg_value "$service_key" Description)" ] || fail "no description"
[ -n "$(reg_value "$source_key" EventMessageFile)" ] ||
  fail "no event-log source"
[ -d "$program_dir/mllp" ] || fail "no data folder"
# No settings yet: the service starts only when asked (3, demand start).
start_type="$(reg_value "$service_key" Start)"
[ "$start_type" = 0x3 ] || fail "start type without settings: '$start_type'"

port="$(free_port)"
mkdir -p "$program_dir/mllp/port$port"
cat >"$program_dir/mllp/conninfo.json" <<'EOF2'
{"logAck": false, "mllpEndBytes": [28, 13], "mllpReplyBytes": [28, 13],
 "mllpStartBytes": [11], "skipAck": false, "user": "user name goes here"}
EOF2
program start >"$work/start.out" 2>&1 || fail "start: $(cat "$work/start.out")"
if wait_for 30 accepting "$port"; then
  if ! /usr/bin/python3 /usr/bin/mllp_send --loose \
    -f "$samples/adt_a01.hl7" -p "$port" 127.0.0.1 >"$work/ack" 2>&1 ||
    ! grep -q 'MSA|AA|' "$work/ack"; then
    fail "no MSA|AA: $(tr '\r' '\n' <"$work/ack")"
  fi
else
  fail "the service does not listen on $port"
fi

# A repair stops the service, registers the program again (now with its
# settings: automatic start) and starts the service again.
# (Wine's msiexec has no /f; the properties are what it stands for.)
msi /i "$msi_path" REINSTALL=ALL REINSTALLMODE=omus ||
  fail "msiexec repair: exit $?: $(cat "$work/msiexec.out")"
registered || fail "no service registered after the repair"
start_type="$(reg_value "$service_key" Start)"
[ "$start_type" = 0x2 ] || fail "start type with settings: '$start_type'"
wait_for 30 accepting "$port" || fail "the service does not run after repair"

msi /x "$msi_path" || fail "msiexec /x: exit $?: $(cat "$work/msiexec.out")"
if registered; then fail "service still registered after msiexec /x"; fi
if [ -n "$(reg_value "$source_key" EventMessageFile)" ]; then
  fail "event-log source left after msiexec /x"
fi
if accepting "$port"; then fail "still listening after msiexec /x"; fi
[ -f "$program_dir/kv_hl7socket.exe" ] && fail "program left after msiexec /x"
[ -f "$program_dir/mllp/conninfo.json" ] || fail "settings removed"
ls "$program_dir/mllp/port$port/files/"*/msg* >/dev/null 2>&1 ||
  fail "the spooled message is gone"

# --- the system's account, asked for --------------------------------------
msi /i "$msi_path" SERVICEACCOUNT=LocalSystem ||
  fail "msiexec /i SERVICEACCOUNT=LocalSystem: $(cat "$work/msiexec.out")"
account="$(reg_value "$service_key" ObjectName)"
[ "$account" = LocalSystem ] || fail "LocalSystem asked, got '$account'"
msi /x "$msi_path" || fail "msiexec /x (LocalSystem): exit $?"
if registered; then fail "LocalSystem service still registered"; fi

if [ "$failures" -ne 0 ]; then
  for f in "$program_dir"/mllp/logs/*; do
    echo "--- $f:" >&2
    tail -c 4000 "$f" >&2
  done
  exit 1
fi
echo "installer test passed"
