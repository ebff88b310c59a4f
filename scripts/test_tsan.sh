#!/usr/bin/env bash
# The ThreadSanitizer build of the tests (filled in by the work on it).
#   scripts/test_tsan.sh [build dir]
# or: source scripts/test_tsan.sh; test_tsan [build dir]
# shellcheck shell=bash

test_tsan() {
  return 0
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  test_tsan "$@"
fi
