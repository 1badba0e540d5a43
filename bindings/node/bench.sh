#!/usr/bin/env bash
# The cost per call of nextId() beside NextId in a C loop, in one Node.js
# process (bench/cost_per_call.js):
#
#   bash bindings/node/bench.sh BUILD_DIR [ROUNDS [CALLS]]
#
# BUILD_DIR is a CMake build folder of the library (a Release build, for
# figures worth quoting); the package is loaded from this tree (npm ci
# installs koffi first when it is missing) and loads BUILD_DIR's library
# through TICKMINT_LIBRARY.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/cost_per_call.sh"
[ -d "$here/node_modules/koffi" ] || (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
TICKMINT_LIBRARY="$build/libtickmint.so.1" node "$here/bench/cost_per_call.js" "$cost_per_call_lib" "$@"
