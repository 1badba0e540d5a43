#!/usr/bin/env bash
# The cost per call of IdGenerator.NextId() beside NextId in a C loop, in one
# Mono process (bench/CostPerCall.cs):
#
#   bash bindings/dotnet/bench.sh BUILD_DIR [ROUNDS [CALLS]]
#
# BUILD_DIR is a CMake build folder of the library (a Release build, for
# figures worth quoting).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/cost_per_call.sh"
bash "$here/build.sh" "$work"
TICKMINT_LIBRARY="$build/libtickmint.so.1" mono "$work/CostPerCall.exe" "$cost_per_call_lib" "$@"
