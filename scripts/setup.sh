#!/usr/bin/env bash
# Installs the Debian packages the gateway needs; only those that are
# missing. Needs root (or sudo) on Debian 12.
#
#   scripts/setup.sh run    what building and running the gateway and the
#                           reference server need (build/ is configured with
#                           its tests and benchmarks, so their libraries too)
#   scripts/setup.sh [test] the above and every tool the tests use: the
#                           Windows cross build and Wine, clang for the
#                           fuzzers, perf, socat (TLS peers), Prometheus,
#                           haproxy (the gateways behind a balancer),
#                           wixl (the MSI) and Debian's packaging tools
set -euo pipefail

packages=(
  g++ make cmake pkg-config
  libssl-dev openssl ca-certificates
  libcurl4-openssl-dev
  rapidjson-dev
  libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-hl7
)
case "${1:-test}" in
  run) ;;
  test)
    packages+=(
      g++-mingw-w64-x86-64-posix wine wine64
      clang libclang-rt-14-dev linux-perf
      socat prometheus haproxy
      wixl msitools
      dpkg-dev debhelper fakeroot lintian adduser
    )
    ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
