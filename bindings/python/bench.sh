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
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/cost_per_call.sh"
TICKMINT_LIBRARY="$build/libtickmint.so.1" PYTHONPATH="$here" PYTHONDONTWRITEBYTECODE=1 \
  python3 "$here/bench/cost_per_call.py" "$cost_per_call_lib" "$@"
