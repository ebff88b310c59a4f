#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal
# build, once with AddressSanitizer and UndefinedBehaviorSanitizer, once with
# ThreadSanitizer, the fuzz targets for a bounded time each, and the Windows
# build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# The same configuration as scripts/run.sh's, so the two share build/.
# Its tests include the Debian package test (label package), which only this
# plain build registers: it packages build/ without compiling again.
source scripts/build_args.sh
build build "${build_args[@]}"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)

build build-asan -DKV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 300 -LE slow)

source scripts/test_tsan.sh
test_tsan "$PWD/build-tsan"

source scripts/test_fuzz.sh
test_fuzz "$PWD/build-fuzz"

# The Windows build, its tests and the scenario of the real program under
# Wine (they talk to build/'s reference server).
source scripts/test_windows.sh
test_windows "$PWD/build-win"
