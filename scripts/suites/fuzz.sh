#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with Clang in build/fuzz and runs them
# side by side, each for TICKMINT_FUZZ_SECONDS (default 60) starting from its
# committed seed corpus fuzz/corpus/TARGET. A target fails on any finding:
# a broken invariant, a sanitizer report, a leak, an input that runs longer
# than 10 s. The inputs that led to a finding are kept in
# build/fuzz/runs/TARGET/findings; `build/fuzz/fuzz/TARGET FILE` replays one.
# A finding, once mended, goes into fuzz/corpus/TARGET as a seed; ctest
# replays the whole corpus in every preset (tests/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
tickmint_require_packages $TICKMINT_BUILD_PACKAGES clang libclang-rt-14-dev

seconds=${TICKMINT_FUZZ_SECONDS:-60}
build=build/fuzz
targets=(worker_fuzzer rules_fuzzer)

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTICKMINT_WARNINGS_AS_ERRORS=ON \
  -DTICKMINT_BUILD_TESTS=OFF -DTICKMINT_BUILD_BENCHMARKS=OFF -DTICKMINT_BUILD_FUZZERS=ON \
  >/dev/null
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-2}" --target "${targets[@]}"

# Each target grows a corpus of its own in the build folder; the committed
# seeds are only read.
run_target() {
  local target=$1 work=$build/runs/$1
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/findings"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -len_control=0 -max_len=1024 -print_final_stats=1 -artifact_prefix="$work/findings/" \
    "$work/corpus" "fuzz/corpus/$target" >"$work/log" 2>&1
}

pids=()
for target in "${targets[@]}"; do
  run_target "$target" &
  pids+=($!)
done

passed=0
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  work=$build/runs/$target
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  if [ "$status" -eq 0 ]; then
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -1)
    echo "PASS $target: ${runs:-?} inputs in ${seconds} s (${rate:-?} per second)"
    passed=$((passed + 1))
  else
    echo "FAIL $target: a finding after ${runs:-?} inputs; the inputs are in $work/findings"
    grep -E '^tickmint fuzz:|^SUMMARY|ERROR: libFuzzer|ERROR: LeakSanitizer' "$work/log" | head -5 || true
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
