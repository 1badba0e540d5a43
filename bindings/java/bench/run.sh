#!/usr/bin/env bash
# The cost of one id through the Java binding beside the C call, measured in
# one JVM (NextIdBenchmark):
#
#   bash bindings/java/bench/run.sh [LIBRARY [ROUNDS [IDS_PER_ROUND]]]
#
# LIBRARY is the libtickmint.so.1 to measure, build/dev's by default (a
# Release build). Needs the JDK and a C compiler; no Maven.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
library=$(readlink -f "${1:-$top/build/dev/libtickmint.so.1}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jdk=$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")

TICKMINT_BUNDLE_LIBRARY="$library" bash "$here/../natives.sh" "$work/classes" >/dev/null
cc -std=c99 -O2 -fPIC -shared -Wall -Wextra -Wpedantic -Werror -D_POSIX_C_SOURCE=200809L \
  -I"$jdk/include" -I"$jdk/include/linux" "$here/c_loop.c" -o "$work/libc_loop.so" -ldl
javac -Xlint:all -Werror -d "$work/classes" "$here/../src/main/java/io/tickmint/"*.java \
  "$here/io/tickmint/bench/"*.java
echo "library: $library; $(java -version 2>&1 | head -1); $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
java -Dtickmint.library.path="$library" -cp "$work/classes" io.tickmint.bench.NextIdBenchmark \
  "$work/libc_loop.so" "${@:2}"
