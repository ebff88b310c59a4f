#!/usr/bin/env bash
# The libFuzzer targets in fuzz/, each run for a bounded time on a copy of its
# seeds (the repository is never written), and prints the executions of
# each. Fails when any target finds a crash or a broken check; the input that
# did it is kept in <build dir>/fuzz-runs/<target>/ and the log is printed.
#   scripts/test_fuzz.sh [build dir]
# or: source scripts/test_fuzz.sh; test_fuzz [build dir]
# FUZZ_SECONDS (default 50) sets the time per target; the balancer's header
# parser, small and quickly covered, gets at most 20 s of it.
# shellcheck shell=bash

test_fuzz() {
  local dir=${1:-$PWD/build-fuzz}
  local src seconds=${FUZZ_SECONDS:-50}
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local targets=(framer json kvdoc ack otp proxy)

  echo "== fuzz: build with clang into $dir"
  cmake -S "$src" -B "$dir" \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" -DKV_BUILD_FUZZ=ON \
    -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null || return 1
  cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" \
    >/dev/null || return 1

  local t runs log failed=0
  for t in "${targets[@]}"; do
    runs=$dir/fuzz-runs/$t
    rm -rf "$runs"
    mkdir -p "$runs/corpus"
    cp "$src/fuzz/corpus/$t/"* "$runs/corpus/"
    log=$runs/log.txt
    # -close_fd_mask=1: the code under test may print to standard output.
    local time=$seconds
    [[ $t == proxy && $seconds -gt 20 ]] && time=20
    if ! (cd "$runs" && "$dir/fuzz/fuzz_$t" -max_total_time="$time" \
          -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
          -artifact_prefix="$runs/" -print_final_stats=1 corpus \
          >"$log" 2>&1); then
      echo "fuzz_$t FAILED; the input that did it is kept in $runs/:"
      find "$runs" -maxdepth 1 -name '*-*' -type f
      tail -n 60 "$log"
      failed=1
      continue
    fi
    printf 'fuzz_%-7s %9s executions in %s s (%s/s), corpus %s inputs\n' \
      "$t" "$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")" \
      "$time" "$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")" \
      "$(find "$runs/corpus" -type f | wc -l)"
  done
  return "$failed"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  test_fuzz "$@"
fi
