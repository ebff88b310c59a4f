#!/usr/bin/env bash
# Quick start: runs the gateway in this console against the reference
# document server on loopback.
#
# Installs what building and running need (scripts/setup.sh run), builds
# kv_hl7socket and kv_refserver in build/ (configured as scripts/test.sh
# does, so the two share one build), gives the gateway a demo conninfo.json beside its
# binary when it has none, starts kv_refserver on 127.0.0.1 with the account
# from that file (messages it receives are stored under out/refserver-store/
# <domain>/<arrival number>-<file name> and listed in out/refserver.log),
# then runs "kv_hl7socket debug", which listens on TCP port 5932 until
# Ctrl+C. The server is stopped on the way out.
#
#   KV_REFSERVER_PORT  port of the reference server in a new conninfo.json
#                      (default 8480)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh run
source scripts/build_args.sh
cmake -S . -B build "${build_args[@]}" >/dev/null
cmake --build build -j "$(nproc)" --target kv_hl7socket kv_refserver

gateway=build/src/kv_hl7socket/kv_hl7socket
data=build/src/kv_hl7socket/mllp
mkdir -p "$data" out
# The two settings files below hold the account's password: owner only.
: >>out/refserver.json
chmod 600 out/refserver.json

if [ ! -e "$data/conninfo.json" ]; then
  (umask 077 && cat >"$data/conninfo.json") <<EOF
{
  "2faKey": "",
  "domain": "demo",
  "host": "127.0.0.1",
  "mllpEndBytes": [28, 13],
  "mllpReplyBytes": [28, 13],
  "mllpStartBytes": [11],
  "port": "${KV_REFSERVER_PORT:-8480}",
  "prefix": "kelvora",
  "pwd": "demo-password",
  "pwdSuffix": "#%&123DEMdmo",
  "skipAck": false,
  "useTls": false,
  "user": "demo"
}
EOF
  echo "run: wrote a demo $data/conninfo.json"
  # Passwords an earlier demo rotated to belong to the file just replaced.
  rm -f out/refserver-store/accounts-state.json
fi

# The server takes its account from conninfo.json. The gateway rotates the
# demo password once a day and at each start (pwdSuffix); the server keeps
# the changed password in out/refserver-store/accounts-state.json, which
# wins over this file's, so a change whose save the gateway lost (pwdNext)
# still signs in.
if ! /usr/bin/python3 - "$data/conninfo.json" out/refserver.json \
    "$root/out/refserver-store" <<'EOF'
import json, sys
conn, config, store = sys.argv[1:4]
c = json.load(open(conn))
if c.get("host") not in ("127.0.0.1", "localhost", "::1"):
    sys.exit("run: conninfo.json points at %s, not at a local server" % c.get("host"))
json.dump({
    "port": int(c.get("port") or 8080),
    "bind": "127.0.0.1",
    "prefix": c.get("prefix") or "kelvora",
    "store": store,
    "domains": [{"pk": c["domain"], "name": "Demo"}],
    "accounts": [{"user": c["user"], "password": c["pwd"]}],
}, open(config, "w"), indent=2)
EOF
then
  exec "$gateway" debug  # a real server: run the gateway alone
fi

build/tools/refserver/kv_refserver --config out/refserver.json \
  >out/refserver.log 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  grep -q "listening" out/refserver.log && break
  kill -0 "$server" 2>/dev/null || { cat out/refserver.log; exit 1; }
  sleep 0.2
done
cat out/refserver.log
echo "run: gateway on port 5932; send a sample from another console with"
echo "       /usr/bin/mllp_send --loose -f samples/adt_a01.hl7 -p 5932 127.0.0.1"
echo "     and watch it arrive with: tail -f out/refserver.log"
echo "run: Ctrl+C stops the gateway and the server"
"$gateway" debug
