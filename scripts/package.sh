#!/usr/bin/env bash
# Builds the Debian package of the gateway from a build directory that
# already holds the program (no second compile):
#
#   scripts/package.sh [build dir] [--version V] [--out DIR]
#
# build dir defaults to build/; the .deb goes to DIR (default
# <build dir>/deb) and its path is printed. The version is the CMake
# project's, with the commit count and hash appended in a git checkout
# (0.1.0+git123.gabcdef0); --version sets it instead. The debhelper
# files are packaging/debian/; they are copied with the program into a
# scratch folder, where dpkg-buildpackage makes the binary package.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

build=build version="" out=""
while (($#)); do
  case "$1" in
    --version) version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -*) echo "usage: $0 [build dir] [--version V] [--out DIR]" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
build="$(cd "$build" && pwd)"
out="${out:-$build/deb}"
program="$build/src/kv_hl7socket/kv_hl7socket"
cache="$build/CMakeCache.txt"
if [[ ! -x "$program" || ! -f "$cache" ]]; then
  echo "$0: no built program in $build (build the kv_hl7socket target first)" >&2
  exit 1
fi
# A sanitizer or fuzzing build is for tests, never for a hospital.
if grep -Eq '^KV_(SANITIZE|SANITIZE_THREAD|BUILD_FUZZ):BOOL=ON' "$cache"; then
  echo "$0: $build is a sanitizer or fuzzing build; package a plain one" >&2
  exit 1
fi

if [[ -z "$version" ]]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")
  if [[ -z "$version" ]]; then
    echo "$0: $build has no project version; configure it again" >&2
    exit 1
  fi
  if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    version+="+git$(git -C "$root" rev-list --count HEAD)"
    version+=".g$(git -C "$root" rev-parse --short=7 HEAD)"
  fi
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
src="$scratch/kv-hl7socket-$version"
mkdir -p "$src"
cp -r "$root/packaging/debian" "$src/debian"
cp "$program" "$src/kv_hl7socket"
cp "$root/README.md" "$src/README.md"
cat >"$src/debian/changelog" <<CHANGELOG
kv-hl7socket ($version) unstable; urgency=medium

  * Packaged from the build of $(git -C "$root" describe --always --dirty 2>/dev/null || echo "the source tree").

 -- kv_hl7socket developers <kv-hl7socket@example.org>  $(date -R)
CHANGELOG

(cd "$src" && dpkg-buildpackage -b -us -uc -d >"$scratch/build.log" 2>&1) || {
  cat "$scratch/build.log" >&2
  exit 1
}
mkdir -p "$out"
deb=$(cd "$scratch" && ls kv-hl7socket_*.deb)
cp "$scratch/$deb" "$out/"
echo "$out/$deb"
