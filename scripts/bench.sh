#!/usr/bin/env bash
# Builds idgen_bench optimised and runs it until interrupted (Ctrl-C).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tickmint_require_packages $TICKMINT_BUILD_PACKAGES
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target idgen_bench >/dev/null
exec build/release/idgen_bench
