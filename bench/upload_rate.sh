#!/usr/bin/env bash
# The Linux and the Windows build's request and upload rates against one
# Linux reference server on loopback, in the same run, side by side:
#   bench/upload_rate.sh [linux build (build)] [windows build (build-win)]
# Both builds configured with -DKV_BUILD_BENCH=ON; the Windows one runs under
# Wine in its own prefix (build-win/wine). Round trips and messages per run
# from ROUND_TRIPS (500) and MESSAGES (200).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
linux="${1:-$root/build}"
win="${2:-$root/build-win}"
export WINEPREFIX="$win/wine"
# shellcheck source=scripts/wine_env.sh
source "$root/scripts/wine_env.sh"
wine_init_prefix

work="$(mktemp -d)"
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
"$linux/tools/refserver/kv_refserver" --bind 127.0.0.1 --port 0 \
  --store "$work/store" --user gateway --password 'Start-123!' \
  --domain 'D-North=North Clinic' >"$work/server.log" 2>&1 &
server=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' \
    "$work/server.log")"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/server.log" >&2; exit 1; }

args=("$port" "${ROUND_TRIPS:-500}" "${MESSAGES:-200}")
no_proxy=127.0.0.1 "$linux/bench/upload_rate_bench" "${args[@]}" >"$work/linux"
"$wine" "$win/bench/upload_rate_bench.exe" "${args[@]}" | tr -d '\r' \
  >"$work/win"

printf '%-22s %10s %18s\n' "" "Linux" "Windows under Wine"
while read -r name value; do
  printf '%-22s %10s %18s\n' "$name" "$value" \
    "$(awk -v n="$name" '$1 == n {print $2}' "$work/win")"
done <"$work/linux"
