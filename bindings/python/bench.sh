#!/usr/bin/env bash
# The cost per call of tickmint.next_id() beside NextId in a C loop, in one
# Python process (bench/cost_per_call.py):
#
#   bash bindings/python/bench.sh BUILD_DIR [ROUNDS [CALLS]]
#
# BUILD_DIR is a CMake build folder of the library (a Release build, for
# figures worth quoting); the package is imported from this tree and loads
# BUILD_DIR's library through TICKMINT_LIBRARY.
set -euo pipefail
build=$(cd "${1:?usage: bench.sh BUILD_DIR [ROUNDS [CALLS]]}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -I"$here/../../include" "$here/../tests/cost_per_call.c" -o "$work/libcost_per_call.so" \
  -L"$build" -ltickmint -Wl,-rpath,"$build"
TICKMINT_LIBRARY="$build/libtickmint.so.1" PYTHONPATH="$here" PYTHONDONTWRITEBYTECODE=1 \
  python3 "$here/bench/cost_per_call.py" "$work/libcost_per_call.so" "$@"
