#!/usr/bin/env bash
# The .NET binding (bindings/dotnet) under Mono, Debian having no .NET SDK:
# its tests (TickmintTests.exe, every scenario in a process of its own)
# against the freshly built library in TICKMINT_BUILD_DIR, and a NuGet
# package of it, carrying that library as its linux-x64 copy, used by a
# fresh program with an empty environment (bindings/dotnet/check_nupkg.sh).
# The package of scripts/package.sh, with every platform's library, is
# checked by the packages suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
# libfaketime moves the clock for one test; unzip, file and objdump look
# into the package.
tickmint_require_packages mono-mcs mono-devel libmono-system-json4.0-cil nuget unzip file binutils \
  faketime libfaketime

build=${TICKMINT_BUILD_DIR:-$PWD/build/dev}
export TICKMINT_LIBRARY="$build/libtickmint.so.1"
if [ ! -e "$TICKMINT_LIBRARY" ]; then
  echo "dotnet: no library at $TICKMINT_LIBRARY; build one first (scripts/test.sh)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. scripts/suites/lib/check.sh

echo "== dotnet: TickmintTests.exe ($(mono --version | head -1))"
bash bindings/dotnet/build.sh "$work/build"
if mono "$work/build/TickmintTests.exe" | tee "$work/tests.log"; then status=0; else status=1; fi
passed=$(grep -c '^ok ' "$work/tests.log" || true)
failed=$(grep -c '^FAILED ' "$work/tests.log" || true)
# A runner that stopped before its tests counts as one failure.
[ "$status" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1

nupkg_builds() {
  bash bindings/dotnet/package.sh "$work/out" linux-x64="$TICKMINT_LIBRARY"
}
check "bindings/dotnet/package.sh builds Tickmint.nupkg" nupkg_builds
check "the package in a fresh program (check_nupkg.sh)" \
  bash bindings/dotnet/check_nupkg.sh "$(echo "$work"/out/Tickmint.*.nupkg)" linux-x64

checks_done
