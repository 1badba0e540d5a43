#!/usr/bin/env bash
# The cost per call of tickmint::next_id() beside NextId called from Rust
# and NextId in a C loop, in one process (examples/cost_per_call.rs):
#
#   bash bindings/rust/bench.sh BUILD_DIR [ROUNDS [CALLS]]
#
# BUILD_DIR is a CMake build folder of the library (a Release build, for
# figures worth quoting).
set -euo pipefail
build=$(cd "${1:?usage: bench.sh BUILD_DIR [ROUNDS [CALLS]]}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -I"$here/../../include" "$here/../tests/cost_per_call.c" -o "$work/libcost_per_call.so" \
  -L"$build" -ltickmint -Wl,-rpath,"$build"
cd "$here"
TICKMINT_LIB_DIR="$build" CARGO_TARGET_DIR="$work/target" cargo run --offline --quiet --release \
  --example cost_per_call -- "$work/libcost_per_call.so" "$@"
