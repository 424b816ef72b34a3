#!/usr/bin/env bash
# Runs a Windows program under Wine: headless, quiet, in a private prefix that
# is made on first use. The program's exit status is passed through.
# `wine-run.sh --prepare` only makes the prefix (and waits until it is done).
set -euo pipefail
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${KORVEL_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel-wine}
# No Mono or Gecko installers, no desktop menu entries, no window system.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml=;winemenubuilder.exe=d"}
unset DISPLAY WAYLAND_DISPLAY
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
# The marker says the first start has finished making the prefix (system.reg
# appears while it is still being made).
if [ ! -f "$WINEPREFIX/.korvel-ready" ]; then
  mkdir -p "$WINEPREFIX"
  # One initialisation at a time; parallel callers wait for it.
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.korvel-ready" ]; then
      "$wine" wineboot --init >/dev/null 2>&1 || true
      "$(dirname "$(readlink -f "$wine")")/wineserver" -w 2>/dev/null || true
      [ -f "$WINEPREFIX/system.reg" ] && touch "$WINEPREFIX/.korvel-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
[ "${1:-}" = --prepare ] && exit 0
exec "$wine" "$@"
