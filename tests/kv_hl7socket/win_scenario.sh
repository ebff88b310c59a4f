#!/usr/bin/env bash
# The Windows program as an administrator uses it, under Wine:
#   win_scenario.sh <kv_hl7socket.exe> <wine prefix> <Linux build dir> <samples>
#
# install; install again (exit 0); start; messages sent from Linux with
# mllp_send are acknowledged and saved by the Linux reference server byte for
# byte; status with a broken settings file (exit 3, no event); pause (the
# port shuts, status says paused); continue (a message is acknowledged and
# saved); stop; remove; remove again (exit 1); no command
# (the usage, exit 2); then "debug"
# ended by SIGINT with exit status 0. The program lies in a directory whose
# name has a space and characters outside any code page, so the service's
# path and the data directory beside it must survive the trip through the
# wide command line. Last, the Linux program of the Linux build runs the same
# messages, and the two data directories must hold the same names and the
# same settings keys.
#
# The Wine session stays up for the whole scenario (a service dies soon after
# the last Wine program otherwise) and is ended at the end: run it alone.
# Exits 77 (skipped) when the Linux build lacks kv_refserver or kv_hl7socket.
set -uo pipefail

exe="$(realpath "$1")" prefix="$(realpath -m "$2")"
linux_build="$(realpath -m "$3")" samples="$(realpath "$4")"
refserver="$linux_build/tools/refserver/kv_refserver"
linux_program="$linux_build/src/kv_hl7socket/kv_hl7socket"
for f in "$refserver" "$linux_program"; do
  if [ ! -x "$f" ]; then
    echo "no $f: build the Linux tree first (KV_LINUX_BUILD_DIR)" >&2
    exit 77
  fi
done

export WINEPREFIX="$prefix"
# shellcheck source=scripts/wine_env.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine_env.sh"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    { kill -9 "$p" && wait "$p"; } 2>/dev/null
  done
  "$wineserver" -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
# Wine's server gives a program that has ended a second to leave the
# system, then kills it: on a loaded machine a program that exited with
# its own status is then reported as killed (137). Its status is lost, not
# wrong; each step's effect is checked by the steps after it.
killed_at_exit() {
  [ "$1" -eq 137 ] || return 1
  echo "note: $2: Wine killed the program as it exited; its status is" \
    "unknown, its effect is checked next" >&2
}
# expect <status> <what> <command...>: runs the command, checks its status.
expect() {
  local want="$1" what="$2" got
  shift 2
  "$@" >"$work/last.out" 2>&1
  got=$?
  killed_at_exit "$got" "$what" && return
  if [ "$got" -ne "$want" ]; then
    fail "$what: exit $got, want $want"
    cat "$work/last.out" >&2
  fi
}
free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# wait_for <seconds> <command...>: polls every 0.2 s until the command succeeds.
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
count_stored() { [ "$(ls "$work/store/$1" 2>/dev/null | wc -l)" -ge "$2" ]; }

# --- the reference server: one domain per run, chosen at sign-in ------------
"$refserver" --bind 127.0.0.1 --port 0 --store "$work/store" \
  --domain 'D-Win=Windows Gateway' --domain 'D-Linux=Linux Gateway' \
  --get-domain --user gateway --password 'Start-123!' \
  >"$work/server.log" 2>&1 &
pids+=($!)
server_port=""
wait_for 10 grep -q 'listening on' "$work/server.log"
server_port="$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' \
  "$work/server.log")"
if [ -z "$server_port" ]; then
  echo "kv_refserver did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

# write_settings <data dir> <user> <password> <domain> <mllp port>
write_settings() {
  mkdir -p "$1/port$5"
  cat >"$1/conninfo.json" <<EOF
{"2faKey": "", "domain": "$4", "host": "127.0.0.1",
 "mllpEndBytes": [28, 13], "mllpReplyBytes": [28, 13], "mllpStartBytes": [11],
 "port": "$server_port", "prefix": "kelvora", "pwd": "$3", "skipAck": false,
 "useTls": false, "user": "$2"}
EOF
}
sent=(adt_a01.hl7 oru_r01.hl7 adt_a08.hl7)
# send <mllp port>: every sample, each acknowledged with AA.
send() {
  local s
  for s in "${sent[@]}"; do
    if ! /usr/bin/python3 /usr/bin/mllp_send --loose -f "$samples/$s" \
      -p "$1" 127.0.0.1 >"$work/ack" 2>&1; then
      fail "mllp_send $s to port $1"
      cat "$work/ack" >&2
    elif ! grep -q 'MSA|AA|' "$work/ack"; then
      fail "no MSA|AA for $s: $(tr '\r' '\n' <"$work/ack")"
    fi
  done
}
# send_one <mllp port> <when>: one sample acknowledged and saved by the
# server in D-Win.
send_one() {
  local before
  before=$(ls "$work/store/D-Win" 2>/dev/null | wc -l)
  sent=(adt_a01.hl7)
  send "$1"
  wait_for 40 count_stored D-Win $((before + 1)) ||
    fail "$2: the message was not uploaded"
  sent=(adt_a01.hl7 oru_r01.hl7 adt_a08.hl7)
}
# check_stored <domain>: the server saved every sample, in order, as sent
# (mllp_send drops the last carriage return; the spool ends it with a line
# feed).
check_stored() {
  if ! wait_for 40 count_stored "$1" "${#sent[@]}"; then
    fail "$1: $(ls "$work/store/$1" 2>/dev/null | wc -l) of" \
      "${#sent[@]} messages saved"
    return
  fi
  local stored i=0
  mapfile -t stored < <(ls "$work/store/$1")
  for s in "${sent[@]}"; do
    if ! /usr/bin/python3 -c 'import sys
want = open(sys.argv[1], "rb").read()[:-1] + b"\n"
sys.exit(open(sys.argv[2], "rb").read() != want)' \
      "$samples/$s" "$work/store/$1/${stored[$i]}"; then
      fail "$1: ${stored[$i]} differs from $s"
    fi
    i=$((i + 1))
  done
}

# --- the Wine session -------------------------------------------------------
# Whatever ran in this prefix before ends now; the session started here lasts
# until the end of the scenario.
"$wineserver" -k >/dev/null 2>&1
wine_init_prefix
"$wineserver" -p >/dev/null 2>&1
# Wine's system processes start with the first program and keep its output.
"$wine" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1

dir="$work/Prüfstand Ωμέγα 検査"
mkdir -p "$dir"
cp "$exe" "$dir/kv_hl7socket.exe"
win_port="$(free_port)"
write_settings "$dir/mllp" gateway 'Start-123!' D-Win "$win_port"
program() { "$wine" "$dir/kv_hl7socket.exe" "$@" </dev/null; }

# A service left behind by an earlier run that was killed.
program stop >/dev/null 2>&1
program remove >/dev/null 2>&1

expect 0 "install" program install
# Installing again (a repair, an upgrade) registers the same program anew.
expect 0 "install again" program install
expect 0 "start" program start
if wait_for 30 accepting "$win_port"; then
  send "$win_port"
  check_stored D-Win
else
  fail "the service does not listen on $win_port"
fi
# A settings file half edited while the service runs: status is unknown
# (exit 3), names the file's fault, and reports no event (Wine writes every
# error event to its debug output).
cp "$dir/mllp/conninfo.json" "$work/conninfo.good"
printf '{"user": "gateway", "pwd' >"$dir/mllp/conninfo.json"
WINEDEBUG=err+eventlog expect 3 "status with broken settings" program status
grep -q "UNKNOWN: .*conninfo.json" "$work/last.out" ||
  fail "status with broken settings says: $(cat "$work/last.out")"
if grep -q "eventlog" "$work/last.out"; then
  fail "status with broken settings reported an event: $(cat "$work/last.out")"
fi
cp "$work/conninfo.good" "$dir/mllp/conninfo.json"
# Drain: pause is the service's pause control; the port shuts and status
# says paused; continue opens it again and a message is acknowledged.
expect 0 "pause" program pause
if accepting "$win_port"; then fail "still listening while paused"; fi
program status >"$work/last.out" 2>&1
grep -q "^paused: " "$work/last.out" ||
  fail "status while paused says: $(cat "$work/last.out")"
expect 0 "continue" program continue
if wait_for 30 accepting "$win_port"; then
  send_one "$win_port" "after continue"
else
  fail "the service does not listen on $win_port after continue"
fi
expect 0 "stop" program stop
if accepting "$win_port"; then fail "still listening after stop"; fi
expect 0 "remove" program remove
expect 1 "remove again" program remove
grep -q "is not installed" "$work/last.out" ||
  fail "remove again says: $(cat "$work/last.out")"
# Not started by the manager and given no command: the usage, status 2.
expect 2 "no command" program
grep -q "no command specified" "$work/last.out" ||
  fail "no command says: $(cat "$work/last.out")"

# --- debug, ended by an interrupt -------------------------------------------
"$wine" "$dir/kv_hl7socket.exe" debug </dev/null >"$work/debug.out" 2>&1 &
debug_pid=$!
pids+=("$debug_pid")
if wait_for 30 accepting "$win_port"; then
  send_one "$win_port" debug
else
  fail "debug does not listen on $win_port"
fi
kill -INT "$debug_pid"
if wait_for 20 eval '! kill -0 '"$debug_pid"' 2>/dev/null'; then
  wait "$debug_pid"
  status=$?
  killed_at_exit "$status" "debug after the interrupt" ||
    [ "$status" -eq 0 ] || fail "debug after the interrupt: exit $status"
else
  fail "debug did not end after the interrupt"
fi
grep -q "uhfjuf Starting kelvora HL7 socket server" "$work/debug.out" ||
  fail "debug printed no start line: $(head -c 2000 "$work/debug.out")"

# --- the same messages through the Linux program ----------------------------
mkdir -p "$work/linux"
cp "$linux_program" "$work/linux/kv_hl7socket"
linux_port="$(free_port)"
write_settings "$work/linux/mllp" gateway 'Start-123!' D-Linux "$linux_port"
"$work/linux/kv_hl7socket" debug </dev/null >"$work/linux.out" 2>&1 &
linux_pid=$!
pids+=("$linux_pid")
if wait_for 30 accepting "$linux_port"; then
  send "$linux_port"
  check_stored D-Linux
else
  fail "the Linux program does not listen on $linux_port"
fi
kill -INT "$linux_pid"
wait "$linux_pid"

# layout <data dir> <port>: every name in it, the port and the day's date
# made alike.
layout() {
  (cd "$1" && find . -mindepth 1 | LC_ALL=C sort |
    sed -e "s/port$2/portNNNN/" -e 's/log_[0-9_]*_log/log_DATE_log/')
}
win_layout="$(layout "$dir/mllp" "$win_port")"
linux_layout="$(layout "$work/linux/mllp" "$linux_port")"
if [ "$win_layout" != "$linux_layout" ]; then
  fail "data directories differ: Windows / Linux"
  diff <(echo "$win_layout") <(echo "$linux_layout") >&2
fi
keys() {
  /usr/bin/python3 -c 'import json, sys
print(sorted(json.load(open(sys.argv[1], "rb"))))' "$1"
}
if [ "$(keys "$dir/mllp/conninfo.json")" != \
  "$(keys "$work/linux/mllp/conninfo.json")" ]; then
  fail "settings keys differ: $(keys "$dir/mllp/conninfo.json")" \
    "/ $(keys "$work/linux/mllp/conninfo.json")"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- Windows data directory:" >&2
  echo "$win_layout" >&2
  echo "--- server log:" >&2
  cat "$work/server.log" >&2
  echo "--- debug output:" >&2
  head -c 4000 "$work/debug.out" >&2
  for f in "$dir"/mllp/logs/*; do
    echo "--- $f:" >&2
    tail -c 4000 "$f" >&2
  done
  exit 1
fi
echo "scenario passed"
