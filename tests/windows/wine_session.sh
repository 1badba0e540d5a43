#!/usr/bin/env bash
# Starts or stops the Wine session that the Windows tests run in.
#   wine_session.sh start|stop WINE
# start keeps Wine's server running until stop, and starts Wine's background
# services (the first start of a prefix also builds it, about ten seconds).
# Both run with their output on /dev/null: a service started by a test
# program would inherit that test's output and hold it open, and ctest would
# wait for it until the test timed out. WINEPREFIX chooses the prefix.
set -euo pipefail
action=$1
wine=$2
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver=wineserver
case "$action" in
  start)
    mkdir -p "${WINEPREFIX:-$HOME/.wine}"
    "$wineserver" -p </dev/null >/dev/null 2>&1
    "$wine" wineboot --init </dev/null >/dev/null 2>&1
    ;;
  stop)
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    "$wineserver" -w </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: wine_session.sh start|stop WINE" >&2
    exit 2
    ;;
esac
