#!/usr/bin/env bash
# Builds the program and the intake benchmark in build/ (or $1) and prints
# the intake table: the real program ("kv_hl7socket debug") on disk beside a
# plain durable server, and on tmpfs beside an echo server, medians of three
# runs of 3 seconds each (about two minutes). More arguments go to
# intake_ratio_bench (--runs N, --seconds S, --disk DIR, --shm DIR).
#   bench/run_intake.sh [BUILD_DIR] [intake_ratio_bench options]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  source "$root/scripts/build_args.sh"
  cmake -S "$root" -B "$build" "${build_args[@]}" >/dev/null
fi
cmake --build "$build" --target kv_hl7socket intake_ratio_bench -j"$(nproc)" >/dev/null
# The disk runs use the file system of the build directory.
disk="$build/intake-bench-data"
mkdir -p "$disk"
status=0
"$build/bench/intake_ratio_bench" --program "$build/src/kv_hl7socket/kv_hl7socket" \
  --disk "$disk" --shm /dev/shm "$@" || status=$?
rmdir "$disk" 2>/dev/null || true
exit "$status"
