#!/usr/bin/env bash
# Every intake goal against its reference, measured in one run, with the
# ratios beside the absolute figures (a few minutes; not part of the tests):
#   1. intake_ratio_bench --only goals: tmpfs against the no-store floor,
#      small messages on disk against the disk's own flush rate, large ones
#      against the plain durable server, and the ACK's 99th percentile while
#      another program writes 1 GiB beside the gateway;
#   2. trace_cost_bench: the receipt and delivery lines on against off;
#   3. balancer_bench.sh: the PROXY header against the same balancer
#      without it (skipped when haproxy is missing).
# Every acknowledgement is checked. The machine's load is printed before and
# after: run it on a quiet machine, the figures of a busy one say little.
#   bench/run_all.sh [BUILD_DIR] [SECONDS] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-1}"
runs="${3:-3}"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  source "$root/scripts/build_args.sh"
  cmake -S "$root" -B "$build" "${build_args[@]}" >/dev/null
fi
cmake --build "$build" -j2 --target kv_hl7socket intake_ratio_bench \
  trace_cost_bench hl7load_tool >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# The disk runs use the file system of the build directory.
disk="$build/intake-bench-data"
mkdir -p "$disk"
status=0
echo "== goals"
"$build/bench/intake_ratio_bench" --program "$build/src/kv_hl7socket/kv_hl7socket" \
  --disk "$disk" --shm /dev/shm --only goals --seconds "$seconds" \
  --runs "$runs" 2>/dev/null || status=$?
rmdir "$disk" 2>/dev/null || true
echo
echo "== receipt and delivery lines (on / off, tmpfs, 8 connections)"
"$build/bench/trace_cost_bench" --shm /dev/shm --seconds "$seconds" \
  --runs "$runs" 2>/dev/null || status=$?
echo
if [[ -x /usr/sbin/haproxy ]]; then
  echo "== PROXY header (lb-proxy against lb-plain)"
  "$root/bench/balancer_bench.sh" "$build" "$seconds" || status=$?
else
  echo "== PROXY header: skipped, /usr/sbin/haproxy is missing"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
