#!/usr/bin/env bash
# Runs a Windows test program under Wine against the Linux reference server:
#   run_with_refserver.sh <kv_refserver> <program and its arguments...>
# Starts kv_refserver on 127.0.0.1 on a free port with a fresh store, runs
# the program with the port in KV_REFSERVER_PORT, stops the server by its
# PID and checks the message the program saved. Exits 77 (skipped) when the
# Linux build has no kv_refserver.
set -uo pipefail

refserver="$1"
shift
if [ ! -x "$refserver" ]; then
  echo "no kv_refserver at $refserver: build the Linux tree first" >&2
  exit 77
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$refserver" --bind 127.0.0.1 --port 0 --store "$work/store" \
  --user gateway --password 'Start-123!' --domain 'D-North=North Clinic' \
  >"$work/server.log" 2>&1 &
server=$!

port=""
for _ in $(seq 100); do
  port="$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' \
    "$work/server.log")"
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "kv_refserver did not start:" >&2
  cat "$work/server.log" >&2
  kill "$server" 2>/dev/null
  exit 1
fi

KV_REFSERVER_PORT="$port" "$@"
rc=$?
kill "$server"
wait "$server"

if [ "$rc" -eq 0 ]; then
  # The program uploaded 409610 bytes of A..Z repeated.
  stored=("$work"/store/D-North/*-win-upload)
  if ! /usr/bin/python3 -c 'import sys
data = open(sys.argv[1], "rb").read()
sys.exit(data != bytes(65 + i % 26 for i in range(409610)))' "${stored[0]}"; then
    echo "the saved message is not in the store as expected:" >&2
    cat "$work/server.log" >&2
    rc=1
  fi
fi
exit "$rc"
