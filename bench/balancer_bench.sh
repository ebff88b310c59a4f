#!/usr/bin/env bash
# Intake behind a load balancer, in one run: the real program
# ("kv_hl7socket debug", data on /dev/shm, no uploads) fed by hl7load
#   direct      one gateway, its port without the PROXY header
#   lb-plain    haproxy (TCP mode) in front of one such gateway
#   lb-proxy    haproxy with send-proxy-v2 in front of one gateway whose port
#               takes the header (mllpProxyProtocol)
#   lb-proxy-3  haproxy with send-proxy-v2 in front of three such gateways
# with 8 and 32 connections, then lb-plain against lb-proxy with a new
# connection per message, where the header is paid once per message. The
# header's cost is lb-proxy against lb-plain.
#   bench/balancer_bench.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-3}"
program="$build/src/kv_hl7socket/kv_hl7socket"
load="$build/tools/hl7load/hl7load"
[[ -x $program && -x $load ]] || {
  echo "build kv_hl7socket and hl7load_tool in $build first" >&2
  exit 2
}
haproxy=/usr/sbin/haproxy
work="$(mktemp -d /dev/shm/kv-lb-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 not open" >&2
  return 1
}

# Both starters set port to what they listen on; they run in this shell
# (not in $(...)), so pids keeps every process for the cleanup.
# gateway NAME PROXY(0|1): starts a gateway.
gateway() {
  local dir="$work/$1"
  port=$(free_port)
  mkdir -p "$dir/port$port"
  local proxy=""
  [[ $2 == 1 ]] && proxy=", \"mllpProxyProtocol\": {\"$port\": [\"127.0.0.1/32\"]}"
  cat >"$dir/conninfo.json" <<JSON
{"logAck": false, "mllpEndBytes": [28, 13], "mllpReplyBytes": [28, 13],
 "mllpStartBytes": [11], "skipAck": false, "user": "user name goes here",
 "mllpMaxConnections": 1000$proxy}
JSON
  "$program" --data "$dir" debug >"$dir.out" 2>&1 &
  pids+=($!)
}

# balancer NAME SEND_PROXY(0|1) PORT...: starts haproxy in front of PORT...
balancer() {
  local name=$1 send=$2
  shift 2
  port=$(free_port)
  {
    echo "global"
    echo "  maxconn 2000"
    echo "defaults"
    echo "  mode tcp"
    echo "  timeout connect 5s"
    echo "  timeout client 60s"
    echo "  timeout server 60s"
    echo "frontend f"
    echo "  bind 127.0.0.1:$port"
    echo "  default_backend b"
    echo "backend b"
    echo "  balance roundrobin"
    local i=0 p
    for p in "$@"; do
      echo "  server g$i 127.0.0.1:$p$([[ $send == 1 ]] && echo " send-proxy-v2")"
      i=$((i + 1))
    done
  } >"$work/$name.cfg"
  "$haproxy" -f "$work/$name.cfg" -db >"$work/$name.out" 2>&1 &
  pids+=($!)
}

gateway plain 0
plain=$port
proxied=()
for n in 1 2 3; do
  gateway "proxied$n" 1
  proxied+=("$port")
done
direct=$plain
balancer lb-plain 0 "$plain"
lb_plain=$port
balancer lb-proxy 1 "${proxied[0]}"
lb_proxy=$port
balancer lb-proxy-3 1 "${proxied[@]}"
lb_proxy3=$port
for p in "$direct" "$lb_plain" "$lb_proxy" "$lb_proxy3" "${proxied[@]}"; do
  wait_port "$p"
done

run() {  # label port conns [more hl7load options]
  local label=$1 port=$2 conns=$3
  shift 3
  printf '%-12s %3s conns  ' "$label" "$conns"
  "$load" --port "$port" --conns "$conns" --seconds "$seconds" "$@"
}
echo "== ${seconds} s per run, 1 KB messages, persistent connections"
for conns in 8 32; do
  run direct "$direct" "$conns"
  run lb-plain "$lb_plain" "$conns"
  run lb-proxy "$lb_proxy" "$conns"
  run lb-proxy-3 "$lb_proxy3" "$conns"
done
echo "== a new connection per message (the header once per message)"
run lb-plain "$lb_plain" 8 --per-message 1
run lb-proxy "$lb_proxy" 8 --per-message 1
run lb-plain "$lb_plain" 8 --per-message 1
run lb-proxy "$lb_proxy" 8 --per-message 1
