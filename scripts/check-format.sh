#!/usr/bin/env bash
# Fails, listing the files, when a tracked C or C++ source is not formatted
# as .clang-format says. `clang-format -i FILE` mends one.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tickmint_require_packages clang-format
mapfile -t sources < <(git ls-files '*.h' '*.c' '*.cc')
clang-format --dry-run -Werror "${sources[@]}"
