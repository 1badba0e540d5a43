#!/usr/bin/env bash
# Compiles the binding and its tests with Mono's C# compiler:
#
#   bash bindings/dotnet/build.sh OUTDIR
#
# OUTDIR gets Tickmint.dll (with Tickmint.xml, its documentation), the test
# program TickmintTests.exe and the benchmark CostPerCall.exe.
set -euo pipefail
out=${1:?usage: build.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
# C# 7.2 is the newest that Mono 6.8's compiler knows; every warning is an error.
flags=(-langversion:7.2 -warnaserror+ -optimize+ -debug-)
mcs "${flags[@]}" -target:library -doc:"$out/Tickmint.xml" -out:"$out/Tickmint.dll" "$here"/src/*.cs
mcs "${flags[@]}" -target:exe -r:"$out/Tickmint.dll" -r:System.Json.dll -out:"$out/TickmintTests.exe" \
  "$here"/tests/*.cs
mcs "${flags[@]}" -target:exe -r:"$out/Tickmint.dll" -out:"$out/CostPerCall.exe" "$here"/bench/*.cs
