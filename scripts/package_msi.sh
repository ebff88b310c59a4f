#!/usr/bin/env bash
# The Windows installer: packs the cross build's kv_hl7socket.exe (no second
# compile) into an MSI with wixl (Debian's msitools), from
# packaging/windows/kv_hl7socket.wxs.
#
#   scripts/package_msi.sh [build-win dir] [output .msi]
#
# Defaults: build-win/ and build-win/kv_hl7socket.msi. The product version is
# KV_VERSION (default 9.0.0).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-win}"
out="${2:-$build/kv_hl7socket.msi}"
exe="$build/src/kv_hl7socket/kv_hl7socket.exe"
if [ ! -f "$exe" ]; then
  echo "no $exe: build the Windows program first (scripts/test_windows.sh)" >&2
  exit 1
fi
out="$(realpath -m "$out")"
# wixl takes a file's source relative to the working directory only.
cd "$(dirname "$exe")"
wixl -a x64 -D ProgramFile="$(basename "$exe")" \
  -D Version="${KV_VERSION:-9.0.0}" \
  -o "$out" "$root/packaging/windows/kv_hl7socket.wxs"
echo "$out"
