#!/usr/bin/env bash
# What one id costs through each of the six bindings, each beside NextId in
# a C loop in its own process, the six run one after another:
#
#   bash bindings/cost_per_call.sh BUILD_DIR [ROUNDS [CALLS]]
#
# BUILD_DIR is a CMake build folder of the library (the release preset's,
# build/release, for figures worth quoting). Each binding's own script does
# the measuring (python/bench.sh, node/bench.sh, go/bench.sh,
# java/bench/run.sh, dotnet/bench.sh, rust/bench.sh), with the same ROUNDS
# (default 15) and CALLS (default 2000000), and prints medians.
set -euo pipefail
build=$(cd "${1:?usage: cost_per_call.sh BUILD_DIR [ROUNDS [CALLS]]}" && pwd)
rounds=${2:-15}
calls=${3:-2000000}
here=$(cd "$(dirname "$0")" && pwd)
echo "library: $build/libtickmint.so.1; $(nproc) cores; load at the start $(cut -d' ' -f1-3 /proc/loadavg)"
for binding in python node go java dotnet rust; do
  echo "== $binding (load $(cut -d' ' -f1-3 /proc/loadavg))"
  case $binding in
    java) bash "$here/java/bench/run.sh" "$build/libtickmint.so.1" "$rounds" "$calls" ;;
    *) bash "$here/$binding/bench.sh" "$build" "$rounds" "$calls" ;;
  esac
done
