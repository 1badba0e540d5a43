#!/usr/bin/env bash
# The cost per call of tickmint::next_id() beside NextId called from Rust
# and NextId in a C loop, in one process (examples/cost_per_call.rs):
#
#   bash bindings/rust/bench.sh BUILD_DIR [ROUNDS [CALLS]]
#
# BUILD_DIR is a CMake build folder of the library (a Release build, for
# figures worth quoting).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/cost_per_call.sh"
cd "$here"
TICKMINT_LIB_DIR="$build" CARGO_TARGET_DIR="$work/target" cargo run --offline --quiet --release \
  --example cost_per_call -- "$cost_per_call_lib" "$@"
