#!/usr/bin/env bash
# The Windows build: cross-compiles the gateway and its tests for 64-bit
# Windows with MinGW-w64 into build-win/ and runs the tests under Wine, in a
# Wine prefix of the build's own (build-win/wine). Needs the packages that
# scripts/setup.sh installs. The tests that talk to the reference server
# (and the scenario, which also runs the Linux program beside the Windows
# one) use the Linux build in KV_LINUX_BUILD_DIR, by default build/.
#
#   scripts/test_windows.sh [build dir]
# or, from another script:
#   source scripts/test_windows.sh; test_windows [build dir]
# shellcheck shell=bash

test_windows() {
  local root dir jobs rc=0
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  dir="${1:-$root/build-win}"
  jobs=$(nproc)
  cmake -S "$root" -B "$dir" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g1" \
    ${KV_LINUX_BUILD_DIR:+"-DKV_LINUX_BUILD_DIR=$KV_LINUX_BUILD_DIR"} \
    >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 ||
    rc=$?
  # The tests leave a Wine session running for a minute; end it now.
  WINEPREFIX="$dir/wine" wineserver -k >/dev/null 2>&1 || true
  return "$rc"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  test_windows "$@"
fi
