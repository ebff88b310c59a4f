#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine:
#   scripts/wine_run.sh prog.exe [args...]
# CMake uses it as the cross-compiling emulator, so CTest runs every test
# and the GoogleTest discovery through it.
#
# The Wine prefix is the build's own (KV_WINEPREFIX, else build-win/wine
# beside this script), never the user's home; the first call creates it.
# It also keeps a Wine server running until a minute after the last program
# ended: starting a program then takes a fraction of a second instead of
# several.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export WINEPREFIX="${KV_WINEPREFIX:-$here/../build-win/wine}"
# shellcheck source=scripts/wine_env.sh
. "$here/wine_env.sh"

mkdir -p "$WINEPREFIX"
{
  # One caller at a time sets things up; CTest runs tests in parallel. What
  # is started here must not keep the lock (fd 9) open.
  flock 9
  wine_init_prefix 9>&-
  # Succeeds only when it starts a server, that is when none was running.
  if "$wineserver" -p60 </dev/null >/dev/null 2>&1 9>&-; then
    # The first program of a new server starts Wine's system processes
    # (services.exe and others). They live as long as the server and keep
    # the output they inherit open, so that must not be the caller's: a
    # captured output would never close.
    "$wine" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 9>&- || true
  fi
} 9>"$WINEPREFIX.lock"

exec "$wine" "$@"
