#!/usr/bin/env bash
# Builds everything and runs every test: scripts/test.sh [PRESET...]
# Presets (CMakePresets.json): dev (the default), ci (warnings as errors),
# sanitize (AddressSanitizer and UndefinedBehaviorSanitizer), clang.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(dev)
packages="$TICKMINT_BUILD_PACKAGES $TICKMINT_TEST_PACKAGES"
for preset in "${presets[@]}"; do
  [ "$preset" = clang ] && packages="$packages clang"
done
tickmint_require_packages $packages

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$CMAKE_BUILD_PARALLEL_LEVEL}
for preset in "${presets[@]}"; do
  echo "== $preset: configure, build, test" >&2
  cmake --workflow --preset "$preset"
done
