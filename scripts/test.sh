#!/usr/bin/env bash
# Builds everything and runs every test: scripts/test.sh [PRESET...] [SUITE...]
#
# A PRESET (CMakePresets.json) is configured, built and tested with ctest:
# dev (the default), ci (warnings as errors), sanitize (AddressSanitizer and
# UndefinedBehaviorSanitizer), clang (built with Clang), clang-build (only
# the library, the command, idgen_bench and the benchmarks, built with
# Clang; no tests), tsan (ThreadSanitizer over the tests
# labelled concurrency: the threaded unit tests, the threaded runs of the
# library in child processes, and the lock's and the slot's threaded tests
# built without the lock's annotations, so that the tool checks its memory
# orders).
#
# A SUITE is a script scripts/suites/NAME.sh for tests that live outside the
# CMake build (other toolchains, other languages, services). Each runs once,
# against the build of the first preset, which it finds in TICKMINT_BUILD_DIR.
# Naming no suite runs every suite, in the order of their file names.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

presets=()
suites=()
for name in "$@"; do
  if [ -f "scripts/suites/$name.sh" ]; then
    suites+=("$name")
  else
    presets+=("$name")
  fi
done
[ ${#presets[@]} -eq 0 ] && presets=(dev)
if [ ${#suites[@]} -eq 0 ]; then
  for file in scripts/suites/*.sh; do
    [ -e "$file" ] && suites+=("$(basename "$file" .sh)")
  done
fi

packages="$TICKMINT_BUILD_PACKAGES $TICKMINT_TEST_PACKAGES"
for preset in "${presets[@]}"; do
  [[ $preset == clang* ]] && packages="$packages clang"
done
tickmint_require_packages $packages

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$CMAKE_BUILD_PARALLEL_LEVEL}
# ThreadSanitizer keeps its shadow memory at fixed addresses, which a kernel
# that randomises mappings with more bits than the runtime expects
# (vm.mmap_rnd_bits above 28) may already have handed out; its processes
# then die at start. Its preset therefore runs without address-space
# randomisation where setarch can turn it off, which children inherit.
run_workflow() {
  if [ "$1" = tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    setarch "$(uname -m)" -R cmake --workflow --preset "$1"
  else
    cmake --workflow --preset "$1"
  fi
}

for preset in "${presets[@]}"; do
  echo "== $preset: configure, build, test (at ${SECONDS}s)" >&2
  run_workflow "$preset"
done

export TICKMINT_BUILD_DIR="$PWD/build/${presets[0]}"
for suite in "${suites[@]}"; do
  echo "== suite $suite (at ${SECONDS}s)" >&2
  bash "scripts/suites/$suite.sh"
done
echo "== done in ${SECONDS}s" >&2
