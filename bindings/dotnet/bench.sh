#!/usr/bin/env bash
# The cost per call of IdGenerator.NextId() beside NextId in a C loop, in one
# Mono process (bench/CostPerCall.cs):
#
#   bash bindings/dotnet/bench.sh BUILD_DIR [ROUNDS [CALLS]]
#
# BUILD_DIR is a CMake build folder of the library (a Release build, for
# figures worth quoting).
set -euo pipefail
build=$(cd "${1:?usage: bench.sh BUILD_DIR [ROUNDS [CALLS]]}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$here/build.sh" "$work"
cc -O2 -shared -fPIC -I"$here/../../include" "$here/../tests/cost_per_call.c" -o "$work/libcost_per_call.so" \
  -L"$build" -ltickmint -Wl,-rpath,"$build"
TICKMINT_LIBRARY="$build/libtickmint.so.1" mono "$work/CostPerCall.exe" "$work/libcost_per_call.so" "$@"
