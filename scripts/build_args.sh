# Sourced by run.sh and test.sh: the CMake cache arguments of build/. Both
# scripts configure build/ with exactly these, so whichever runs second
# reuses what the other compiled instead of rebuilding everything. Line
# tables only (-g1): stack traces stay readable, builds stay quick.
# shellcheck shell=bash
build_args=(
  -DCMAKE_BUILD_TYPE=Release
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g1"
  -DKV_BUILD_BENCH=ON
)
