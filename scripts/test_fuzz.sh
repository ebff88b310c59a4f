#!/usr/bin/env bash
# The libFuzzer targets, each run for a bounded time (filled in by the work on it).
#   scripts/test_fuzz.sh [build dir]
# or: source scripts/test_fuzz.sh; test_fuzz [build dir]
# shellcheck shell=bash

test_fuzz() {
  return 0
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  test_fuzz "$@"
fi
