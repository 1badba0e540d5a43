#!/usr/bin/env bash
# Cross-builds tickmint.dll, tickmint.exe and idgen_bench.exe for 64-bit Windows with
# mingw-w64 (CMake preset windows) and runs their tests (tests/windows) under
# Wine (tickmint.exe against the command's table of cases among them, with
# python3). Wine gets a fresh prefix in a temporary folder for this run: the
# tests start Wine once in it and keep its server running for all of them
# (tests/windows/wine_session.sh); the prefix and any Wine process left are
# gone at the end, also when a test fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
tickmint_require_packages cmake make g++-mingw-w64-x86-64 wine64 libfaketime python3

# Debian installs Wine's 64-bit loader and its server off the PATH.
wine_dir=/usr/lib/wine
export WINEPREFIX
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/tickmint-wine.XXXXXX")/prefix"
export WINEDEBUG=-all

stop_wine() {
  "$wine_dir/wineserver" -k 2>/dev/null || true
  "$wine_dir/wineserver" -w 2>/dev/null || true
  rm -rf "$(dirname "$WINEPREFIX")"
}
trap stop_wine EXIT

echo "== windows: cross-build" >&2
cmake --preset windows >/dev/null
cmake --build --preset windows

# The build tree as the preset windows tests it, but in this run's prefix.
echo "== windows: tests under Wine in $WINEPREFIX" >&2
ctest --test-dir build/windows --output-on-failure
