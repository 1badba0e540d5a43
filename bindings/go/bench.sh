#!/usr/bin/env bash
# The cost per call of tickmint.NextID() beside NextId called from Go and
# NextId in a C loop, in one process (bench/main.go):
#
#   bash bindings/go/bench.sh BUILD_DIR [ROUNDS [CALLS]]
#
# BUILD_DIR is a CMake build folder of the library (a Release build, for
# figures worth quoting). The package is built with -tags tickmint_manual,
# its flags given by hand, against BUILD_DIR's library.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/cost_per_call.sh"
cd "$here"
GOFLAGS=-mod=mod GOPROXY=off GOCACHE="${GOCACHE:-$work/go-cache}" \
  CGO_CFLAGS="-O2 -I$here/../../include" \
  CGO_LDFLAGS="-L$build -L$work -Wl,-rpath,$build -Wl,-rpath,$work" \
  go build -tags tickmint_manual,tickmint_bench -o "$work/bench" ./bench
"$work/bench" "$@"
