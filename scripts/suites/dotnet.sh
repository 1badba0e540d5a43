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
tickmint_require_packages mono-mcs mono-devel libmono-system-json4.0-cil nuget unzip file binutils gcc \
  faketime libfaketime

build=${TICKMINT_BUILD_DIR:-$PWD/build/dev}
export TICKMINT_LIBRARY="$build/libtickmint.so.1"
# The build's lease_record_run, for the tests that run a process under a lease.
export TICKMINT_LEASE_RECORD_RUN="$build/tests/lease_record_run"
if [ ! -e "$TICKMINT_LIBRARY" ]; then
  echo "dotnet: no library at $TICKMINT_LIBRARY; build one first (scripts/test.sh)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. scripts/suites/lib/check.sh

# The layouts that the header accepts, for the binding's check before
# SetOptions to match.
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -Iinclude bindings/tests/header_layouts.c -o "$work/header_layouts"
"$work/header_layouts" >"$work/header_layouts.txt"
export TICKMINT_HEADER_LAYOUTS="$work/header_layouts.txt"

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

# docs/dotnet.md's first id (its C# block), built and run by the page's
# Mono commands (the shell block that runs mono) on the package just built.
docs_example_runs() {
  local folder="$work/docs-example"
  mkdir -p "$folder/dist"
  cp "$work"/out/Tickmint.*.nupkg "$folder/dist/"
  awk '/^```csharp$/ { inside = 1; next } /^```$/ { inside = 0 } inside' docs/dotnet.md >"$folder/Program.cs"
  awk '/^```sh$/ { inside = 1; block = ""; next } /^```$/ && inside { inside = 0; if (block ~ /mono app/) printf "%s", block }
    inside { block = block $0 "\n" }' docs/dotnet.md >"$folder/run.sh"
  grep -q 'mono app/Program.exe' "$folder/run.sh"
  (cd "$folder" && env -i PATH=/usr/bin:/bin bash -euo pipefail run.sh) | tee "$work/docs-example.out"
  grep -Eq '^[0-9]+ worker 42 sequence [0-9]+ Ordinary at ' "$work/docs-example.out"
}
check "docs/dotnet.md: the first id, built and run as the page says" docs_example_runs

checks_done
