#!/usr/bin/env bash
# Builds the release preset with the benchmarks, runs them and prints how
# close each way of drawing an identifier comes to its floor.
#
#   benchmarks/compare.sh [--chart FILE.svg] [BENCHMARK_FLAGS...]
#
# --chart draws millions of ids per second against threads, NextId and the
# std::mutex floor, back to back and with work, into FILE.svg (with Debian's
# matplotlib, installed when missing). Other arguments go to the benchmark
# binary (e.g. --benchmark_filter=floor).
# Environment: TICKMINT_BENCH_BUILD_DIR, the build directory (default
# build/release); TICKMINT_BENCH_ROUNDS, the rounds of the fast benchmarks
# (default 10); TICKMINT_JOBS, the build jobs. The raw results stay in the
# build directory as tickmint_benchmarks.json, the binary's console output as
# tickmint_benchmarks.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

chart=()
if [ "${1:-}" = --chart ]; then
  [ $# -ge 2 ] || { echo "compare.sh: --chart needs a file name" >&2; exit 2; }
  chart=(--chart "$2")
  shift 2
fi
packages="$TICKMINT_BUILD_PACKAGES python3"
[ ${#chart[@]} -eq 0 ] || packages="$packages python3-matplotlib"
tickmint_require_packages $packages

build_dir=${TICKMINT_BENCH_BUILD_DIR:-build/release}
rounds=${TICKMINT_BENCH_ROUNDS:-10}
jobs=${TICKMINT_JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake --preset release -B "$build_dir" -DTICKMINT_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir" -j "$jobs" --target tickmint tickmint_benchmarks >/dev/null

results="$build_dir/tickmint_benchmarks.json"
log="$build_dir/tickmint_benchmarks.log"
echo "tickmint: running the benchmarks, about three minutes" >&2
if ! "$build_dir/benchmarks/tickmint_benchmarks" --tickmint_rounds="$rounds" \
    --benchmark_out="$results" --benchmark_out_format=json "$@" >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
# Debian's interpreter, which the packages above install into, even when
# another python3 comes first on the PATH.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
"$python" benchmarks/compare.py "${chart[@]}" "$results"
