#!/usr/bin/env bash
# The ThreadSanitizer build of the tests: builds everything with
# -fsanitize=thread (g++, whose runtime gets along with Debian's
# uninstrumented libcurl, OpenSSL and GoogleTest) in build-tsan/ and runs the
# tests once more. The first report ends the process that raised it
# (halt_on_error), so its test fails; every report, also one raised in a
# child process such as the gateway run by a test, is written to a file under
# <build dir>/tsan-reports, printed at the end, and fails the stage even when
# the test did not look at the child's exit code.
#
# The real-time tests labelled slow are left out, as in the AddressSanitizer
# build: they run the same threads as the fast ones, only on real periods,
# and ThreadSanitizer's slowdown would put them past the stage's budget and
# their deadlines.
#
# ThreadSanitizer makes instrumented code several times slower, and some
# tests keep real limits (HTTP time-outs of 150 ms to 1 s against the
# in-process reference server, which starts its worker threads anew for
# each test): on a busy machine a request can pass one. A failed test gets
# up to two more runs; a report still fails the stage, whichever run raised
# it.
#
# tsan.supp beside this script lists reports inside uninstrumented
# third-party code only; never a report in our own code.
#
#   scripts/test_tsan.sh [build dir]
# or: source scripts/test_tsan.sh; test_tsan [build dir]
# shellcheck shell=bash

test_tsan() {
  local root dir jobs reports rc=0
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  dir="${1:-$root/build-tsan}"
  jobs=$(nproc)
  cmake -S "$root" -B "$dir" -DKV_SANITIZE_THREAD=ON \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" >/dev/null
  cmake --build "$dir" -j "$jobs"

  reports="$dir/tsan-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 \
suppressions=$root/scripts/tsan.supp log_path=$reports/report" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 \
    -LE slow --repeat until-pass:3 || rc=$?

  if compgen -G "$reports/report*" >/dev/null; then
    echo "test_tsan: ThreadSanitizer reports:" >&2
    cat "$reports"/report* >&2
    rc=1
  fi
  return "$rc"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  test_tsan "$@"
fi
