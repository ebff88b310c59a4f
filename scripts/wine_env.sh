# The Wine every program of the cross build runs under, for scripts that
# source this file after setting WINEPREFIX (the build's own prefix, never
# the user's home): quiet, no Mono or Gecko installer prompts, no window
# system, and $wine / $wineserver found even where Debian installs only the
# 64-bit loader.
# shellcheck shell=bash

export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY

wine=wine
command -v wine >/dev/null 2>&1 || wine=/usr/lib/wine/wine64
wineserver=wineserver
command -v wineserver >/dev/null 2>&1 || wineserver=/usr/lib/wine/wineserver

# Creates the prefix when it is new and waits until its set-up has ended.
wine_init_prefix() {
  mkdir -p "$WINEPREFIX"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
    # Its server does not linger; wait for it so the next one can.
    "$wineserver" -w </dev/null >/dev/null 2>&1 || true
  fi
}
