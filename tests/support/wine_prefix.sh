#!/bin/sh
# setup DIR: a fresh Wine prefix in DIR with its server kept running, for the
# Wine tests of one run to share; cleanup DIR: ends the server and its
# programs and removes the prefix. No desktop, no network, no add-on prompts.
set -eu
action=$1
export WINEPREFIX="$2" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
setup)
  if [ -d "$WINEPREFIX" ]; then
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
  fi
  mkdir -p "$WINEPREFIX"
  # A persistent server first, so no test waits for one to start or linger.
  # Neither it nor the prefix's services may hold our output open: whoever
  # runs this waits for that to close.
  wineserver -p </dev/null >/dev/null 2>&1
  DISPLAY= wineboot -i </dev/null >"$WINEPREFIX/../wineboot.log" 2>&1 || { cat "$WINEPREFIX/../wineboot.log" >&2; exit 1; }
  ;;
cleanup)
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$WINEPREFIX/../wineboot.log"
  ;;
*)
  echo "usage: $0 setup|cleanup DIR" >&2
  exit 2
  ;;
esac
